# What `cmake --install` (and so the Debian package) puts where, under GNU directory names:
#
#   bin/htflash, bin/htpack, bin/htmodemsim
#   libexec/htflash/htflash-bare                   the base `htpack build` uses without --base
#   share/applications/<id>.desktop                the desktop entry
#   share/metainfo/<id>.metainfo.xml               AppStream metadata
#   share/icons/hicolor/<size>/apps/<id>.png|svg   the icon
#   share/man/man1/*.1.gz                          manual pages (doc/man/*.1)
#   share/doc/htflash/examples/*.rules             udev rule example
#   share/bash-completion/completions/<program>    bash completion, loaded by bash-completion
#
# htflash carries its firmware release behind its ELF image, so it is installed as a plain file,
# byte for byte: `cmake --install --strip` strips only what install(TARGETS) installs, and a
# stripped htflash would have lost its release.

install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/htflash DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS htpack htmodemsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The bare program has no release yet; htpack appends one to a copy, so stripping it is safe.
install(TARGETS htflash-bare RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/htflash)

set(ht_dist_dir ${CMAKE_BINARY_DIR}/dist)
configure_file(${PROJECT_SOURCE_DIR}/dist/htflash.desktop.in ${ht_dist_dir}/${HT_APP_ID}.desktop
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/dist/htflash.metainfo.xml.in
               ${ht_dist_dir}/${HT_APP_ID}.metainfo.xml @ONLY)
install(FILES ${ht_dist_dir}/${HT_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ht_dist_dir}/${HT_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(folder scalable ${HT_ICON_SIZES})
  if(folder STREQUAL scalable)
    set(icon ${folder}/apps/${HT_APP_ID}.svg)
  else()
    set(icon ${folder}x${folder}/apps/${HT_APP_ID}.png)
  endif()
  get_filename_component(icon_folder ${icon} DIRECTORY)
  install(FILES ${HT_ICON_DIR}/hicolor/${icon}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_folder})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/dist/udev/60-htflash-modem.rules
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# bash-completion loads a command's completion from a file named as the command in this folder.
install(FILES ${PROJECT_SOURCE_DIR}/dist/bash-completion/htflash
              ${PROJECT_SOURCE_DIR}/dist/bash-completion/htpack
              ${PROJECT_SOURCE_DIR}/dist/bash-completion/htmodemsim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Manual pages go in compressed, as the distribution keeps them.
file(GLOB ht_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/*.1)
set(ht_man_files)
foreach(page ${ht_man_pages})
  get_filename_component(name ${page} NAME)
  set(packed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(
    OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${page} > ${packed}
    DEPENDS ${page}
    COMMENT "Compressing the manual page ${name}")
  list(APPEND ht_man_files ${packed})
endforeach()
add_custom_target(ht_man_pages ALL DEPENDS ${ht_man_files})
install(FILES ${ht_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Everything the rules above install, and nothing else: scripts/package.sh builds this target
# rather than the whole tree with its tests.
add_custom_target(ht_installed DEPENDS htflash htpack htmodemsim htflash-bare ht_icons ht_man_pages)
