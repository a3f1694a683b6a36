# Run by cpack after it has made the Windows ZIP (CPACK_POST_BUILD_SCRIPTS):
# writes the ZIP again so that the same files give the same bytes
# (cmake/package_zip.py), every entry stamped with SOURCE_DATE_EPOCH, and
# SHA256SUMS where cpack then copies it (CPACK_PACKAGE_DIRECTORY: the build
# folder, or cpack -B's). SOURCE_DATE_EPOCH is the environment's if it is set;
# else the time of the last commit of the source folder, when that folder is
# the top of a git working tree; else CPACK_GASPALL_RELEASE_TIME, the date
# that CMakeLists.txt records for sources without their history.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(origin "SOURCE_DATE_EPOCH")
else()
  set(epoch "${CPACK_GASPALL_RELEASE_TIME}")
  set(origin "the release date in CMakeLists.txt")
  find_program(git NAMES git)
  if(git)
    execute_process(COMMAND "${git}" -C "${CPACK_GASPALL_SOURCE_DIR}" rev-parse --show-toplevel
      OUTPUT_VARIABLE top RESULT_VARIABLE top_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${CPACK_GASPALL_SOURCE_DIR}" source)
    if(top_status EQUAL 0)
      file(REAL_PATH "${top}" top)
    endif()
    if(top_status EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND "${git}" -C "${CPACK_GASPALL_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE last RESULT_VARIABLE log_status OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
      if(log_status EQUAL 0 AND last MATCHES "^[0-9]+$")
        set(epoch "${last}")
        set(origin "the last commit")
      endif()
    endif()
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds: ${epoch}")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_GASPALL_PYTHON}"
      "${CPACK_GASPALL_SOURCE_DIR}/cmake/package_zip.py" --epoch "${epoch}"
      --sums "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${package}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/package_zip.py failed on ${package}: ${status}")
  endif()
  get_filename_component(name "${package}" NAME)
  message(STATUS "${name}: every entry dated ${epoch} (${origin}); "
    "its SHA-256 in ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
endforeach()
