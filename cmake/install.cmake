# `cmake --install <build folder> [--prefix P]`: the program, the shipped themes
# (with the chart library copied in by the build), the systemd unit with the
# paths of this prefix, and the README, in the usual places:
#   P/bin/solvik
#   P/share/solvik/templates/<theme>/
#   P/lib/systemd/system/solvik.service   (SOLVIK_SYSTEMD_UNIT_DIR)
#   P/share/doc/solvik/README.md
include(GNUInstallDirs)
set(SOLVIK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where cmake --install puts the systemd unit, relative to the prefix")

install(TARGETS solvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates/ DESTINATION ${CMAKE_INSTALL_DATADIR}/solvik/templates)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# deploy/solvik.service names the default prefix, /usr/local: the installed
# copy names the prefix of this install (also one given to cmake --install).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/deploy/solvik.service\" unit)
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  string(REPLACE \"/usr/local/bin/\" \"\${prefix}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/share/\" \"\${prefix}/${CMAKE_INSTALL_DATADIR}/\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/lib/systemd/system\" \"\${prefix}/${SOLVIK_SYSTEMD_UNIT_DIR}\" unit \"\${unit}\")
  set(dir \"\$ENV{DESTDIR}\${prefix}/${SOLVIK_SYSTEMD_UNIT_DIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  message(STATUS \"Installing: \${dir}/solvik.service\")
  file(WRITE \"\${dir}/solvik.service\" \"\${unit}\")
")
