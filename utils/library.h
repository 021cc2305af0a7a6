/*
 * The utility library shared by the installer and the archive tool.
 * One header per module; this one includes them all.
 */
#ifndef QV_LIBRARY_H
#define QV_LIBRARY_H

#include "utils/check.h"
#include "utils/utils.h"
#include "utils/cpus.h"
#include "utils/fullio.h"
#include "utils/aprintf.h"
#include "utils/format.h"
#include "utils/getopt.h"
#include "utils/fileinfo.h"
#include "utils/mkdir.h"
#include "utils/smartrename.h"
#include "utils/mmap.h"
#include "utils/lines.h"
#include "utils/system.h"
#include "utils/dirs.h"
#include "utils/filecopy.h"
#include "utils/treecopy.h"
#include "utils/putenvf.h"
#include "utils/rmtree.h"
#include "utils/cleanpath.h"
#include "utils/concat_path.h"
#include "utils/dirname.h"
#include "utils/fullname.h"
#include "utils/which.h"
#include "utils/spawn.h"
#include "utils/spawnvpio.h"

#endif
