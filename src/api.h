#pragma once
// api: filled in by its own work.
