# Installed programs keep the run path to the shared libraries they were
# linked against outside the loader's default folders (a prefix in /opt,
# ~/.local, /usr/local without ldconfig), so that they start once installed.
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH ON)
