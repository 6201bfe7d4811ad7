# Installed tree: <prefix>/lib/tillport holds the program and its data
# folders, <prefix>/bin/tillportd links to it; the configuration is
# /etc/tillport/config.ini.
set(app_dir lib/tillport)
install(TARGETS tillportd RUNTIME DESTINATION ${app_dir})
# The build's translations folder is also CMake's own folder for that
# subdirectory: take the catalogues only.
install(DIRECTORY ${PROJECT_BINARY_DIR}/translations DESTINATION ${app_dir}
  FILES_MATCHING PATTERN "*.mo" PATTERN "CMakeFiles" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates ${PROJECT_SOURCE_DIR}/static
  DESTINATION ${app_dir} PATTERN ".keep" EXCLUDE)
install(CODE "
  file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ../${app_dir}/tillportd
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tillportd)")

# The udev rules (TILLPORT_UDEV_RULES_FILE) are installed only where asked,
# as the Debian package asks for /lib/udev/rules.d: under a prefix such as
# /usr/local udev would never read them.
set(TILLPORT_UDEV_RULES_DIR "" CACHE PATH "Where to install the udev rules; empty: not installed")
if(TILLPORT_UDEV_RULES_DIR AND NOT WIN32)
  install(FILES ${TILLPORT_UDEV_RULES_FILE} DESTINATION ${TILLPORT_UDEV_RULES_DIR})
endif()
