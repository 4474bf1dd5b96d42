#pragma once
// cache: filled in by its own work.
