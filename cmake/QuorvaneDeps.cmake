# The system libraries the server links, found once for the main build and
# for the fuzz build: QV_SYSTEM_LIBS lists them for target_link_libraries.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
# Host accounts (PAM) and the directory (libldap) of the security module.
pkg_check_modules(QV_PAM REQUIRED IMPORTED_TARGET pam)
pkg_check_modules(QV_LDAP REQUIRED IMPORTED_TARGET ldap lber)
# The service manager's readiness and stop notices (sd_notify).
pkg_check_modules(QV_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# File-system kinds and labels of the repository disks' volumes (and of disk
# locations in the sanity check).
pkg_check_modules(QV_BLKID REQUIRED IMPORTED_TARGET blkid)
# Tar archives of configuration folders (the administrative pack and unpack).
pkg_check_modules(QV_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# zlib's crc32 under the server's CRC-32 (the block signatures).
find_package(ZLIB REQUIRED)
set(QV_SYSTEM_LIBS ZLIB::ZLIB Threads::Threads OpenSSL::Crypto CURL::libcurl PkgConfig::QV_PAM PkgConfig::QV_LDAP
    PkgConfig::QV_SYSTEMD PkgConfig::QV_BLKID PkgConfig::QV_ARCHIVE acl ${CMAKE_DL_LIBS})
