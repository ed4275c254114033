# Build-time configuration: the launcher reads none at run time.
# Every value lands in one generated header, brelix/config.hpp.

file(READ "${CMAKE_SOURCE_DIR}/tests/support/test-manifest-key.pub.hex" BRELIX_TEST_MANIFEST_KEY)
string(STRIP "${BRELIX_TEST_MANIFEST_KEY}" BRELIX_TEST_MANIFEST_KEY)

set(BRELIX_PATCH_URL "https://patch.brelix.example/" CACHE STRING
    "Patch server base URL (https://host/ with the trailing slash); mirrors follow it, separated by spaces, in the order they are tried")
set(BRELIX_MANIFEST_KEY "${BRELIX_TEST_MANIFEST_KEY}" CACHE STRING "Ed25519 public key of the manifest signer, 64 hex characters")
set(BRELIX_PATCH_CA "" CACHE FILEPATH "Optional PEM file trusted for the patch server only")
set(BRELIX_WEBSITE_HOST "brelix.example" CACHE STRING "The game website's bare host")
set(BRELIX_NEWS_URL "" CACHE STRING "News address on the website (default derived from the website host)")
set(BRELIX_WEBSITE_CERT "" CACHE FILEPATH "Optional PEM certificate the window accepts for a loopback website (demo and test builds)")

if(NOT BRELIX_MANIFEST_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "BRELIX_MANIFEST_KEY must be 64 hexadecimal characters")
endif()
string(LENGTH "${BRELIX_MANIFEST_KEY}" _key_length)
if(NOT _key_length EQUAL 64)
  message(FATAL_ERROR "BRELIX_MANIFEST_KEY must be 64 hexadecimal characters, got ${_key_length}")
endif()
string(TOLOWER "${BRELIX_MANIFEST_KEY}" _key_lower)
if(_key_lower STREQUAL BRELIX_TEST_MANIFEST_KEY AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(WARNING
    "\n*** This release build trusts the TEST manifest key of tests/support. ***\n"
    "*** Anyone can sign manifests for it. Set BRELIX_MANIFEST_KEY.        ***\n")
endif()

string(REGEX REPLACE "[ \t]+" ";" _patch_urls "${BRELIX_PATCH_URL}")
list(REMOVE_ITEM _patch_urls "")
if(NOT _patch_urls)
  message(FATAL_ERROR "BRELIX_PATCH_URL must name at least one https://host/")
endif()
foreach(_patch_url ${_patch_urls})
  if(NOT _patch_url MATCHES "^https://[^/]+/$")
    message(FATAL_ERROR "BRELIX_PATCH_URL: ${_patch_url} must look like https://host/ (HTTPS, path \"/\")")
  endif()
endforeach()

# The website's host and news address as the launcher's own URL parser writes them (lower case,
# international names in ASCII): the window, the page and the link allow-list compare them byte
# for byte with what the parser makes of an address. The helper is built from the parser's sources.
set(_address_sources "${CMAKE_SOURCE_DIR}/cmake/website_address.cpp" "${CMAKE_SOURCE_DIR}/app/src/url.cpp"
    "${CMAKE_SOURCE_DIR}/app/src/url_host.cpp" "${CMAKE_SOURCE_DIR}/common/src/text.cpp")
set(_address_inputs ${_address_sources} "${CMAKE_SOURCE_DIR}/app/src/url.hpp" "${CMAKE_SOURCE_DIR}/app/src/url_host.hpp"
    "${CMAKE_SOURCE_DIR}/common/include/brelix/text.hpp" "${CMAKE_SOURCE_DIR}/common/include/brelix/result.hpp")
set(_address_key "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_FLAGS}")
foreach(_input ${_address_inputs})
  file(SHA256 "${_input}" _hash)
  string(APPEND _address_key " ${_hash}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_address_inputs})
string(SHA256 _address_key "${_address_key}")
string(SUBSTRING "${_address_key}" 0 16 _address_key)
set(BRELIX_WEBSITE_ADDRESS_TOOL "${CMAKE_BINARY_DIR}/website_address/website_address-${_address_key}")
if(NOT EXISTS "${BRELIX_WEBSITE_ADDRESS_TOOL}" AND CMAKE_CROSSCOMPILING)
  # It runs here, at configure time: a cross build makes it with this machine's own compiler and ICU.
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/website_address")
  execute_process(
    COMMAND c++ -std=c++20 -O1 -I${CMAKE_SOURCE_DIR}/app/src -I${CMAKE_SOURCE_DIR}/common/include ${_address_sources}
            -licuuc -o "${BRELIX_WEBSITE_ADDRESS_TOOL}"
    RESULT_VARIABLE _address_status ERROR_VARIABLE _address_log)
  if(NOT _address_status EQUAL 0)
    message(FATAL_ERROR "Cannot build the helper that normalises the website address:\n${_address_log}")
  endif()
elseif(NOT EXISTS "${BRELIX_WEBSITE_ADDRESS_TOOL}")
  try_compile(_address_built "${CMAKE_BINARY_DIR}/website_address/build"
    SOURCES ${_address_sources}
    NO_CACHE
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/app/src;${CMAKE_SOURCE_DIR}/common/include"
    LINK_LIBRARIES ICU::uc
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE _address_log
    COPY_FILE "${BRELIX_WEBSITE_ADDRESS_TOOL}")
  if(NOT _address_built)
    message(FATAL_ERROR "Cannot build the helper that normalises the website address:\n${_address_log}")
  endif()
endif()

# Sets <out> to <value> normalised as <mode> ("host" or "url"), or stops with <complaint> and the reason.
function(brelix_website_address out mode value complaint)
  execute_process(COMMAND "${BRELIX_WEBSITE_ADDRESS_TOOL}" "${mode}" "${value}"
    RESULT_VARIABLE status OUTPUT_VARIABLE normalised ERROR_VARIABLE reason
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${complaint}: \"${value}\" (${reason})")
  endif()
  set(${out} "${normalised}" PARENT_SCOPE)
endfunction()

brelix_website_address(BRELIX_WEBSITE_HOST_ASCII host "${BRELIX_WEBSITE_HOST}"
  "BRELIX_WEBSITE_HOST must be a bare host name (a loopback host:port only outside Release builds)")

# A release shows the real website: HTTPS on a bare host. Demo and test builds may serve it on
# loopback with a port and a certificate of their own.
if(BRELIX_WEBSITE_HOST_ASCII MATCHES "^(127\\.0\\.0\\.1|localhost):[0-9]+$" AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_website_loopback TRUE)
elseif(NOT BRELIX_WEBSITE_HOST_ASCII MATCHES ":")
  set(_website_loopback FALSE)
else()
  message(FATAL_ERROR "BRELIX_WEBSITE_HOST must be a bare host name (a loopback host:port only outside Release builds)")
endif()
set(BRELIX_WEBSITE_CERT_PEM "")
if(BRELIX_WEBSITE_CERT)
  if(NOT _website_loopback)
    message(FATAL_ERROR "BRELIX_WEBSITE_CERT is only for a loopback website with a port in a demo or test build")
  endif()
  file(READ "${BRELIX_WEBSITE_CERT}" BRELIX_WEBSITE_CERT_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRELIX_WEBSITE_CERT}")
endif()

set(BRELIX_PATCH_CA_PEM "")
if(BRELIX_PATCH_CA)
  file(READ "${BRELIX_PATCH_CA}" BRELIX_PATCH_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRELIX_PATCH_CA}")
endif()

if(NOT BRELIX_NEWS_URL)
  set(_news_url "https://${BRELIX_WEBSITE_HOST_ASCII}/index.php?module=brelix&action=launcher")
else()
  set(_news_url "${BRELIX_NEWS_URL}")
endif()
brelix_website_address(BRELIX_NEWS_URL_EFFECTIVE url "${_news_url}" "BRELIX_NEWS_URL must be an https address")
string(REGEX MATCH "^https://[^/?#]+" BRELIX_NEWS_ORIGIN "${BRELIX_NEWS_URL_EFFECTIVE}")
if(NOT BRELIX_NEWS_ORIGIN STREQUAL "https://${BRELIX_WEBSITE_HOST_ASCII}")
  message(FATAL_ERROR "BRELIX_NEWS_URL must lie on https://${BRELIX_WEBSITE_HOST_ASCII}")
endif()

configure_file("${CMAKE_SOURCE_DIR}/cmake/config.hpp.in" "${CMAKE_BINARY_DIR}/generated/brelix/config.hpp" @ONLY)
add_library(brelix_config INTERFACE)
target_include_directories(brelix_config INTERFACE "${CMAKE_BINARY_DIR}/generated")
