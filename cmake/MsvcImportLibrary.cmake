# Makes <name>.lib, the import library MSVC-style linkers (link.exe, lld-link) take, from the
# module definition file. MinGW's own import library (lib<name>.dll.a) is not one such linkers
# accept under /SAFESEH.
find_program(VESK_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED
  DOC "llvm-dlltool, which writes MSVC-style import libraries")

function(vesk_msvc_import_library target def_file)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(lib "${dir}/${name}.lib")
  add_custom_command(OUTPUT "${lib}"
    COMMAND "${VESK_DLLTOOL}" -m ${machine} -d "${def_file}" -l "${lib}"
    DEPENDS "${def_file}"
    COMMENT "Import library ${name}.lib for MSVC-style linkers"
    VERBATIM)
  add_custom_target(${target}_msvc_import_library ALL DEPENDS "${lib}")
  set_property(TARGET ${target} PROPERTY VESK_MSVC_IMPORT_LIBRARY "${lib}")
endfunction()
