# Prints the full path of the shared runtime library of the Python that runs this script, and
# nothing else. Exits with status 1 (and a reason on stderr) when that Python has none, for
# instance a build without --enable-shared.
import os
import sys
import sysconfig


def candidates():
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    names = [sysconfig.get_config_var(n) for n in ("LDLIBRARY", "INSTSONAME")]
    version = sysconfig.get_config_var("VERSION") or "%d.%d" % sys.version_info[:2]
    names += ["libpython%s.so" % version, "libpython%s.so.1.0" % version]
    folders = [libdir, os.path.join(libdir, multiarch), os.path.join(sys.base_prefix, "lib")]
    for name in names:
        if not name or not name.endswith((".so",)) and ".so." not in name:
            continue
        for folder in folders:
            path = os.path.join(folder, name)
            if folder and os.path.isfile(path):
                yield os.path.realpath(path)


path = next(candidates(), None)
if path is None:
    sys.stderr.write("no shared Python runtime library found for %s\n" % sys.executable)
    sys.exit(1)
sys.stdout.write(path)
