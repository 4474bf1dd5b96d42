# Copies the default theme's chart library from node_modules (pinned by
# package-lock.json, installed by scripts/setup with npm ci) into
# templates/default/assets/vendor/, which git ignores. Run as a script:
#   cmake -DSOURCE_DIR=<repository root> -P cmake/theme_vendor.cmake
set(package ${SOURCE_DIR}/node_modules/uplot)
set(vendor ${SOURCE_DIR}/templates/default/assets/vendor)
set(files dist/uPlot.iife.min.js dist/uPlot.min.css LICENSE)

if(NOT EXISTS ${package}/dist/uPlot.iife.min.js)
  find_program(NPM npm)
  if(NPM)
    message(STATUS "Installing the front-end packages (npm ci)")
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
  endif()
  if(NOT EXISTS ${package}/dist/uPlot.iife.min.js)
    message(FATAL_ERROR "The dashboard's chart library is missing from node_modules: run scripts/setup")
  endif()
endif()

file(MAKE_DIRECTORY ${vendor})
foreach(f ${files})
  get_filename_component(name ${f} NAME)
  if(name STREQUAL "LICENSE")
    set(name uPlot.LICENSE.txt)
  endif()
  file(COPY_FILE ${package}/${f} ${vendor}/${name} ONLY_IF_DIFFERENT)
endforeach()
