// Texts that the installer prints whole, for the tests that read them:
// the usage text after its first line, and the upgrade message's first
// paragraph, which the support paragraph follows.
#ifndef QV_TESTS_INSTALLER_TEXTS_H
#define QV_TESTS_INSTALLER_TEXTS_H

inline const char USAGE_TEXT[] =
    "Installs Quarvel on the system.\n\nWith no arguments this installer "
    "will unpack itself in a temp\ndirectory and then start a graphical "
    "installer to walk through the\ninstallation.\n\nIf a directory is "
    "provided on the command line then a default\ninstallation is written "
    "to that directory.\n\nThe -u option is for batch upgrades.  The "
    "existing Quarvel is\nfound on your PATH and then this version is "
    "installed over the top\nof it.  If no existing version of Quarvel can "
    "be found, then a\nnew installation is written to /usr/libexec/quarvel"
    "\n\nNormally symlinks are created in /usr/bin for 'qv' and common "
    "SCCS\ntools.  If the user doesn't have permissions to write in "
    "/usr/bin\nor QV_NOLINKS is set then this step will be skipped.\n\nIf "
    "DISPLAY is not set in the environment, then the destination must\nbe "
    "set on the command line.\n";

inline const char UPGRADE_TEXT[] =
    "You requested an automatic upgrade, but you don't seem to have\n"
    "Quarvel installed on your machine. Make sure that the directory\n"
    "where you installed Quarvel is in your PATH environment variable\n"
    "and that you can run 'qv version'\n\n";

#endif
