# The Microsoft Edge WebView2 SDK for the Windows build: the NuGet package
# Microsoft.Web.WebView2, restored at configure time by the .NET SDK's own client into
# <build>/webview2/, checked against its pinned SHA-512 and unpacked from the checked package.
# Sets TARVIK_WEBVIEW2 (ON when the SDK is there), TARVIK_WEBVIEW2_INCLUDE_DIRS (the SDK's
# headers and a shim) and TARVIK_WEBVIEW2_LOADER (the x64 WebView2Loader.dll).
set(TARVIK_WEBVIEW2_VERSION 1.0.2903.40)
set(TARVIK_WEBVIEW2_SHA512
  a432d2ae9ca66b7c723865e5c37028c32ed771e05d7896ee919cca2d574f085bf27e79fc3eb08bca5327e9ce39ea36b44dc38e6a5f0875009538d0d153638693)

set(TARVIK_WEBVIEW2 OFF)
set(webview2_dir ${CMAKE_BINARY_DIR}/webview2)
set(webview2_sdk ${webview2_dir}/sdk-${TARVIK_WEBVIEW2_VERSION})
set(webview2_stamp ${webview2_sdk}/checked-sha512)

if(EXISTS ${webview2_stamp})
  file(READ ${webview2_stamp} checked)
  if(NOT checked STREQUAL TARVIK_WEBVIEW2_SHA512)
    file(REMOVE_RECURSE ${webview2_sdk})
  endif()
endif()

if(NOT EXISTS ${webview2_stamp})
  find_program(TARVIK_DOTNET dotnet)
  if(NOT TARVIK_DOTNET)
    message(WARNING "WebView2: `dotnet` was not found, so the SDK (NuGet package "
                    "Microsoft.Web.WebView2 ${TARVIK_WEBVIEW2_VERSION}) cannot be restored. This "
                    "build has no web view: its main window shows a notice instead of the "
                    "control page.")
    return()
  endif()
  # A project whose only item downloads the package; the SDK's own target framework keeps
  # the restore from fetching anything else.
  file(MAKE_DIRECTORY ${webview2_dir})
  file(WRITE ${webview2_dir}/restore.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>net$(BundledNETCoreAppTargetFrameworkVersion)</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${TARVIK_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
  message(STATUS "WebView2: restoring Microsoft.Web.WebView2 ${TARVIK_WEBVIEW2_VERSION} with dotnet")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
            DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${TARVIK_DOTNET} restore ${webview2_dir}/restore.csproj
            --packages ${webview2_dir}/packages --verbosity quiet
    RESULT_VARIABLE restored
    OUTPUT_VARIABLE restore_output
    ERROR_VARIABLE restore_output)
  set(nupkg ${webview2_dir}/packages/microsoft.web.webview2/${TARVIK_WEBVIEW2_VERSION}/microsoft.web.webview2.${TARVIK_WEBVIEW2_VERSION}.nupkg)
  if(NOT restored EQUAL 0 OR NOT EXISTS ${nupkg})
    message(WARNING "WebView2: `dotnet restore` could not get Microsoft.Web.WebView2 "
                    "${TARVIK_WEBVIEW2_VERSION}; this build has no web view (the main window "
                    "shows a notice instead of the control page).\n${restore_output}")
    return()
  endif()
  file(SHA512 ${nupkg} actual)
  if(NOT actual STREQUAL TARVIK_WEBVIEW2_SHA512)
    message(FATAL_ERROR "WebView2: ${nupkg} does not have the pinned SHA-512 "
                        "(${actual}); it is not used. Delete ${webview2_dir} to restore it again.")
  endif()
  # Only the files the build uses, unpacked from the package whose hash was just checked.
  file(ARCHIVE_EXTRACT INPUT ${nupkg} DESTINATION ${webview2_sdk}
       PATTERNS build/native/include/WebView2.h build/native/include/WebView2EnvironmentOptions.h
                build/native/x64/WebView2Loader.dll LICENSE.txt NOTICE.txt)
  # The SDK's header includes "EventToken.h"; MinGW-w64 spells it in lower case.
  file(WRITE ${webview2_sdk}/shim/EventToken.h "#include <eventtoken.h>\n")
  file(WRITE ${webview2_stamp} ${TARVIK_WEBVIEW2_SHA512})
endif()

# The interface ids of the SDK's header, which MinGW-w64 has no library for: iid_of<I>.
set(webview2_iids ${webview2_sdk}/shim/webview2_iids.h)
if(NOT EXISTS ${webview2_iids})
  file(STRINGS ${webview2_sdk}/build/native/include/WebView2.h lines
       REGEX "^    (MIDL_INTERFACE\\(\"|ICoreWebView2[A-Za-z0-9_]* : public )")
  set(body "// Generated from WebView2.h by cmake/webview2.cmake; do not edit.\n#pragma once\n\n")
  string(APPEND body "#include <WebView2.h>\n\nnamespace tarvik::win32 {\n\n")
  string(APPEND body "template <class I> struct iid_of;\n")
  set(guid "")
  foreach(line IN LISTS lines)
    if(line MATCHES "MIDL_INTERFACE\\(\"([0-9a-fA-F-]+)\"")
      string(REPLACE "-" ";" parts ${CMAKE_MATCH_1})
      list(GET parts 0 d1)
      list(GET parts 1 d2)
      list(GET parts 2 d3)
      list(GET parts 3 d4a)
      list(GET parts 4 d4b)
      set(bytes "")
      foreach(at 0 2)
        string(SUBSTRING ${d4a} ${at} 2 byte)
        list(APPEND bytes "0x${byte}")
      endforeach()
      foreach(at 0 2 4 6 8 10)
        string(SUBSTRING ${d4b} ${at} 2 byte)
        list(APPEND bytes "0x${byte}")
      endforeach()
      list(JOIN bytes ", " bytes)
      set(guid "0x${d1}, 0x${d2}, 0x${d3}, {${bytes}}")
    elseif(guid AND line MATCHES "^    (ICoreWebView2[A-Za-z0-9_]*) : public ")
      string(APPEND body "template <> struct iid_of<${CMAKE_MATCH_1}> {\n    static constexpr GUID value = {${guid}};\n};\n")
      set(guid "")
    endif()
  endforeach()
  string(APPEND body "\n} // namespace tarvik::win32\n")
  file(WRITE ${webview2_iids} "${body}")
endif()

set(TARVIK_WEBVIEW2 ON)
set(TARVIK_WEBVIEW2_INCLUDE_DIRS ${webview2_sdk}/shim ${webview2_sdk}/build/native/include)
set(TARVIK_WEBVIEW2_HEADER ${webview2_sdk}/build/native/include/WebView2.h)
set(TARVIK_WEBVIEW2_LOADER ${webview2_sdk}/build/native/x64/WebView2Loader.dll)
message(STATUS "WebView2: SDK ${TARVIK_WEBVIEW2_VERSION} (SHA-512 checked) in ${webview2_sdk}")
