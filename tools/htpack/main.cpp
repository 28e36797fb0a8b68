// htpack: makes a flash utility for one firmware release (a copy of the bare program with the
// release appended), reads one back or takes it apart, and compresses or expands single image
// streams.

#include "Cli.h"
#include "Commands.h"

namespace {

const char Usage[] = R"(Usage: htpack COMMAND [OPTION]... [FILE]...
Makes a flash utility for one firmware release, reads one back or takes it apart, and
compresses or expands single image streams.

Commands:
  build      write a flash utility: the bare program with a release appended
  info       list the release a flash utility carries and check every piece of it
  extract    write the pieces of the release a flash utility carries into a folder, from
             which build makes the same release again
  compress   compress a file into an image stream
  expand     expand an image stream into the file it was made from

Options:
  -h, --help     show this help and exit
      --version  show the version and exit

'htpack COMMAND --help' describes a command and its options. Options take their value as
"--opt value" or "--opt=value".
Exit status: 0 success, 1 failure, 2 wrong command line.
)";

}  // namespace

int main(int argc, char** argv) {
  return RunCommands(argc, argv, "htpack", Usage,
                     {{"build", Build},
                      {"info", Info},
                      {"extract", Extract},
                      {"compress", Compress},
                      {"expand", Expand}});
}
