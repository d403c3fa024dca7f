# shellcheck shell=bash
# The PostgreSQL sources that scripts/linux-postgres.sh and scripts/windows-postgres.sh build,
# pinned in this one place (sourced, never run).
#
# Each comes from a Debian source package: the suite it is taken from, the package, its Debian
# version, and the SHA-256 of the upstream tarball inside it (the .orig.tar.bz2, which is the
# tarball the PostgreSQL project publishes). apt checks the download against the signed archive;
# the build checks the tarball against the hash here as well, so a changed archive stops it.
#
# Raising a version: change the four lines of that major, and raise its build revision below so
# that the cached folders of the old version are not taken for the new one.

# PostgreSQL 17, from Debian 13 (trixie).
pg17_version=17.12
pg17_suite=trixie
pg17_package=postgresql-17
pg17_debian_version=17.12-0+deb13u1
pg17_orig_sha256=9cf136a703d8ee2f83465c43be4e9e8e7930c82b0bfba13be7e2537be769ac55

# PostgreSQL 15, from Debian 12's security updates (bookworm itself holds an older 15).
pg15_version=15.20
pg15_suite=bookworm-security
pg15_package=postgresql-15
pg15_debian_version=15.20-0+deb12u1
pg15_orig_sha256=30e65cbbb771a39b553ed2df7e65622e65647aed55dbc19bd0fe853ff0a08442

# Build revisions: raise one when what its script builds changes (options, the set of tools),
# so that a cached folder of the old set is not reused.
linux_postgres_revision=1
windows_postgres_revision=2
