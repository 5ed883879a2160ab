# Values the product leaves to its builder. Each is a cache variable compiled
# into one header, qvl_settings.h; nothing is read from a file at run time.

set(QVL_PRODUCT_NAME "Quorvale Connector")
set(QVL_IDENTIFIER "quorvale.connector")
set(QVL_VERSION "${PROJECT_VERSION}")

set(QVL_CLOUD_BASE_URL "https://qvlcloud.supabase.co" CACHE STRING
    "Base URL of the cloud project (https, no trailing slash)")
set(QVL_CLOUD_ANON_KEY "qvl-anon-key-not-configured" CACHE STRING
    "Anonymous (public) key of the cloud project")
set(QVL_BACKEND_BASE_URL "https://api.quorvale.app" CACHE STRING
    "Base URL of the Quorvale backend (https, no trailing slash)")
set(QVL_WEBSITE_URL "https://quorvale.app" CACHE STRING "Home address of the website")
set(QVL_FEEDBACK_EMAIL "support@quorvale.app" CACHE STRING "Address that receives feedback mail")
set(QVL_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzI1MERGODA1RDAzQ0VCMgpSV1N5emdOZGdOOVFjbUR0ZU0rKzZyclZqRHI0bjJUWXdhai9sWnp6M2wzdUZNcDk4RE9QdnJDbgo="
    CACHE STRING "Base64 of the two-line minisign public key file that signs releases")

string(TOLOWER "${CMAKE_SYSTEM_NAME}" QVL_OS_NAME)
set(QVL_ARCH_NAME "${CMAKE_SYSTEM_PROCESSOR}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/qvl_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/qvl_settings.h @ONLY)
add_library(qvl_settings INTERFACE)
target_include_directories(qvl_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
