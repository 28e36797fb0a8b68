# What `cmake --install` (and so the Debian package) puts where, under GNU directory names:
#
#   bin/htflash, bin/htpack, bin/htmodemsim, bin/htcapture
#   libexec/htflash/htflash-bare                   the base `htpack build` uses without --base
#   libexec/htflash/htflash-port                   one port of depot mode (htflash --batch)
#   share/applications/<id>.desktop                the desktop entry
#   share/metainfo/<id>.metainfo.xml               AppStream metadata
#   share/icons/hicolor/<size>/apps/<id>.png|svg   the icon
#   share/man/man1/*.1.gz                          manual pages (doc/man/*.1)
#   share/doc/htflash/examples/*.rules             udev rule example
#   share/doc/htflash/copyright, changelog.gz      the package's copyright and changes
#                                                  (dist/debian/, Debian's formats)
#   share/lintian/overrides/htflash                why the package checker's remarks stand
#   share/bash-completion/completions/<program>    bash completion, loaded by bash-completion
#
# htflash carries its firmware release behind its ELF image, so it is installed as a plain file,
# byte for byte: `cmake --install --strip` strips only what install(TARGETS) installs, and a
# stripped htflash would have lost its release.

install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/htflash DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS htpack htmodemsim htcapture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The bare program has no release yet; htpack appends one to a copy, so stripping it is safe.
install(TARGETS htflash-bare RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/htflash)
# htflash --batch finds it at ../libexec/htflash/htflash-port from its own folder.
install(TARGETS htflash-port RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/htflash)
# Where the programs are stripped, the compiler's notes go too (.comment, .note), as the
# distribution strips its own programs.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${CMAKE_INSTALL_BINDIR}/htpack ${CMAKE_INSTALL_BINDIR}/htmodemsim
                    ${CMAKE_INSTALL_BINDIR}/htcapture ${CMAKE_INSTALL_LIBEXECDIR}/htflash/htflash-bare
                    ${CMAKE_INSTALL_LIBEXECDIR}/htflash/htflash-port)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"strip failed on \${program}\")
      endif()
    endforeach()
  endif()")

# The metadata's release is the project's version, dated as the newest entry of the changelog
# (" -- Maintainer <address>  Thu, 17 Dec 2026 21:30:00 +0000"); a test checks that the
# changelog's entry is for this version.
set(ht_changelog ${PROJECT_SOURCE_DIR}/dist/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ht_changelog})
file(STRINGS ${ht_changelog} ht_changelog_trailers REGEX "^ -- ")
list(GET ht_changelog_trailers 0 ht_changelog_trailer)
if(NOT ht_changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "${ht_changelog}: no date in its newest entry's last line: "
                      "${ht_changelog_trailer}")
endif()
set(ht_day ${CMAKE_MATCH_1})
set(ht_month_name ${CMAKE_MATCH_2})
set(ht_year ${CMAKE_MATCH_3})
set(ht_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND ht_months ${ht_month_name} ht_month)
if(ht_month LESS 0)
  message(FATAL_ERROR "${ht_changelog}: no month named ${ht_month_name}")
endif()
math(EXPR ht_month "${ht_month} + 1")
foreach(part ht_month ht_day)
  if(${part} MATCHES "^[0-9]$")
    set(${part} 0${${part}})
  endif()
endforeach()
set(HT_RELEASE_DATE ${ht_year}-${ht_month}-${ht_day})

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
              ${PROJECT_SOURCE_DIR}/dist/bash-completion/htcapture
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/htflash.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME htflash)

# Manual pages and the changelog go in compressed, as the distribution keeps them: without a
# name or a time in the header, so that the same text gives the same file.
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

set(ht_changelog_packed ${ht_dist_dir}/changelog.gz)
add_custom_command(
  OUTPUT ${ht_changelog_packed}
  COMMAND gzip -9 -n -c ${ht_changelog} > ${ht_changelog_packed}
  DEPENDS ${ht_changelog}
  COMMENT "Compressing the changelog")
add_custom_target(ht_changelog ALL DEPENDS ${ht_changelog_packed})
install(FILES ${ht_changelog_packed} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Everything the rules above install, and nothing else: scripts/package.sh builds this target
# rather than the whole tree with its tests.
add_custom_target(ht_installed DEPENDS htflash htpack htmodemsim htcapture htflash-bare htflash-port
                                       ht_icons ht_man_pages ht_changelog)
