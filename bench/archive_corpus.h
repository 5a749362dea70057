// A fixed-size corpus of HTML and text for the archive benchmarks, built
// deterministically from the documentation files that Debian installs.
#pragma once

#include <cstddef>
#include <string>

namespace ps5x::bench {

// Concatenates, in sorted path order, the .html/.htm files under
// /usr/share/doc, then the other plain-text (NUL-free, uncompressed) files
// there and under /usr/share/common-licenses, until `size` bytes; when the
// machine has fewer, the text collected so far is repeated. Answers the
// corpus and describes its make-up in *summary.
std::string BuildDocCorpus(size_t size, std::string* summary);

}  // namespace ps5x::bench
