# The folders of src/ and what each may include.
#
# sourceFolder(<folder> LEVEL <n> ENTRIES <headers...> SOURCES <sources...>)
# declares one folder of src/: its sources (set as <variable>Sources in the
# caller, where <variable> is the folder's name without slashes), the headers
# other folders may include (its entry headers; a folder's own files at the
# top of src/ are named here too), and its level: common code at 0, the
# computations above it, the Python glue above them.
#
# checkFolderIncludes() then reads every file of src/ and refuses, naming the
# file and the include, any include that
# - is not a path from src/ to a file that exists,
# - reaches a folder of a higher level, or
# - reaches another folder's inner file: a file includes its own folder,
#   common/ and other folders' entry headers only.

function(sourceFolder folder)
  cmake_parse_arguments(PARSE_ARGV 1 declared "" "LEVEL" "ENTRIES;SOURCES")
  if(NOT DEFINED declared_LEVEL)
    message(FATAL_ERROR "sourceFolder(${folder}): no LEVEL")
  endif()
  string(REPLACE "/" "" variable "${folder}")
  set(${variable}Sources ${declared_SOURCES} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY sourceFolders "${folder}")
  set_property(GLOBAL PROPERTY sourceFolderLevel_${variable} ${declared_LEVEL})
  set_property(GLOBAL PROPERTY sourceFolderEntries_${variable} ${declared_ENTRIES})
  set_property(GLOBAL PROPERTY sourceFolderFiles_${variable} ${declared_ENTRIES} ${declared_SOURCES})
endfunction()

# The declared folder a file of src/ belongs to: the one that lists it, else
# the longest declared folder its path lies in; empty when there is none.
function(folderOfFile file result)
  get_property(folders GLOBAL PROPERTY sourceFolders)
  set(found "")
  set(foundLength 0)
  foreach(folder IN LISTS folders)
    string(REPLACE "/" "" variable "${folder}")
    get_property(files GLOBAL PROPERTY sourceFolderFiles_${variable})
    if("${file}" IN_LIST files AND NOT file MATCHES "/")
      set(${result} "${folder}" PARENT_SCOPE)
      return()
    endif()
    string(LENGTH "${folder}/" length)
    string(FIND "${file}" "${folder}/" position)
    if(position EQUAL 0 AND length GREATER foundLength)
      set(found "${folder}")
      set(foundLength ${length})
    endif()
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

function(checkFolderIncludes sourceRoot)
  file(GLOB_RECURSE files RELATIVE "${sourceRoot}" "${sourceRoot}/*.h" "${sourceRoot}/*.cpp")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # Configure again when a file is added or its includes may have changed,
    # so that the check always reads the sources being built.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${sourceRoot}")
    foreach(file IN LISTS files)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${sourceRoot}/${file}")
    endforeach()
  endif()
  set(faults "")
  foreach(file IN LISTS files)
    folderOfFile("${file}" folder)
    if(folder STREQUAL "")
      list(APPEND faults "src/${file} belongs to no folder declared in CMakeLists.txt")
      continue()
    endif()
    string(REPLACE "/" "" variable "${folder}")
    get_property(level GLOBAL PROPERTY sourceFolderLevel_${variable})
    file(STRINGS "${sourceRoot}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(NOT EXISTS "${sourceRoot}/${included}")
        list(APPEND faults "src/${file} includes \"${included}\", not a path from src/")
        continue()
      endif()
      folderOfFile("${included}" includedFolder)
      if(includedFolder STREQUAL folder OR includedFolder STREQUAL "common")
        continue()
      endif()
      string(REPLACE "/" "" includedVariable "${includedFolder}")
      get_property(includedLevel GLOBAL PROPERTY sourceFolderLevel_${includedVariable})
      get_property(entries GLOBAL PROPERTY sourceFolderEntries_${includedVariable})
      if(includedLevel GREATER level)
        list(APPEND faults "src/${file} (${folder}) includes \"${included}\" of ${includedFolder}, a folder above it")
      elseif(NOT "${included}" IN_LIST entries)
        list(JOIN entries ", " entryText)
        string(CONCAT fault "src/${file} (${folder}) includes \"${included}\", an inner file of ${includedFolder}: "
                            "include its entry headers (${entryText}) or move what is shared into common/")
        list(APPEND faults "${fault}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Includes that cross the folders of src/:\n  ${text}")
  endif()
endfunction()
