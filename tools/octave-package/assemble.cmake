# Assembles the Octave package drovak-<version>.tar.gz in Octave's pkg
# layout (cmake -P, no shell):
#   DESCRIPTION, COPYING     the package's description and the licence
#   INDEX                    the functions it provides (pkg describe)
#   inst/                    the .m files of the face (FACE_DIR, generated
#                            tables and private/ included)
#   src/Makefile             builds drovak_mex.oct (and the other native
#                            entries) at pkg install
#   src/drovak/              the sources that build needs
# Variables: SOURCE_DIR, FACE_DIR, STAGE_DIR, VERSION, OUTPUT.
foreach(v SOURCE_DIR FACE_DIR STAGE_DIR VERSION OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "assemble.cmake: ${v} is not set")
  endif()
endforeach()

set(name drovak-${VERSION})
set(pkg ${STAGE_DIR}/${name})
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${pkg}/inst ${pkg}/src/drovak/tools)

set(PROJECT_VERSION ${VERSION})
string(TIMESTAMP DROVAK_PACKAGE_DATE "%Y-%m-%d" UTC)
configure_file(${SOURCE_DIR}/tools/octave-package/DESCRIPTION.in
               ${pkg}/DESCRIPTION @ONLY)
configure_file(${SOURCE_DIR}/LICENSE ${pkg}/COPYING COPYONLY)

file(COPY ${FACE_DIR}/ DESTINATION ${pkg}/inst FILES_MATCHING PATTERN "*.m")

# INDEX: every function of the face (Contents.m is the package's help, not
# a function), then the native modules that pkg install builds.
file(GLOB face_files RELATIVE ${FACE_DIR} ${FACE_DIR}/*.m)
list(REMOVE_ITEM face_files Contents.m)
list(SORT face_files)
string(REGEX REPLACE "\\.m(;|$)" "\\1" face_functions "${face_files}")
list(JOIN face_functions " " face_functions)
file(WRITE ${pkg}/INDEX
  "drovak >> Fast, exact panel simulation\n"
  "Models, runs and their results\n"
  " ${face_functions}\n"
  "Native modules\n"
  " drovak_mex drovak_mex_seeded drovak_draws_mex drovak_tabulate_mex"
  " drovak_tabulate_mex_seeded drovak_select_mex drovak_select_mex_seeded"
  " drovak_model_mex\n")
file(COPY ${SOURCE_DIR}/tools/octave-package/Makefile DESTINATION ${pkg}/src)

foreach(d include numeric panel gateway matlab)
  file(COPY ${SOURCE_DIR}/${d} DESTINATION ${pkg}/src/drovak)
endforeach()
file(COPY ${SOURCE_DIR}/tools/generate_m DESTINATION ${pkg}/src/drovak/tools)
file(COPY ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/sources.txt
     ${SOURCE_DIR}/LICENSE
     DESTINATION ${pkg}/src/drovak)

get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} ${name}
                WORKING_DIRECTORY ${STAGE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "assemble.cmake: tar failed (${rc})")
endif()
