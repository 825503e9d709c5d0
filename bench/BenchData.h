#pragma once

// The generated texts and files the benchmarks measure: one case is an
// encoding, a kind of content, a kind of line break and a size in bytes of
// the encoded file. Everything here uses Qt's own conversions only, so the
// floors and the inputs never depend on the code being measured.

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

class TEncoding;

namespace bench {

enum class Enc { ASCII, UNICODE, UTF8 };
// AsciiOnly: letters, spaces and breaks below U+0080. Accented: the same with
// one Latin-1 accented letter every ~15 characters. Cjk: CJK ideographs,
// kana and CJK punctuation with a few ASCII digits and spaces (UTF-8: about
// three bytes a character).
enum class Content { AsciiOnly, Accented, Cjk };
// Lf and CrLf: lines of ~85 characters (Cjk: ~40). None: one line, no break
// at all.
enum class Breaks { Lf, CrLf, None };

struct Case {
    Enc enc;
    Content content;
    Breaks breaks;
    int megabytes;

    qsizetype bytes() const { return qsizetype(megabytes) * 1000 * 1000; }
    // "UTF8/accented/LF/20MB" (contents: ascii, accented, cjk)
    std::string name() const;
    // "utf8-accented-lf-20MB.txt"
    QString fileName() const;
};

const char* encName(Enc e);
// The shared encoding object the program uses for `e`.
TEncoding* encoding(Enc e);

// The text of the case, about `bytes()` long once encoded (preamble aside),
// the same on every call.
QString makeText(const Case& c);
// The preamble the program writes for the encoding (none for ASCII).
QByteArray preambleOf(Enc e);
// The text in the case's encoding, by Qt's conversions: Latin-1 bytes for
// ASCII (so accented letters give bytes 80..FF), UTF-16 LE, UTF-8. No preamble.
QByteArray encodeWithQt(Enc e, const QString& text);

// The directory the generated files go to: $QUILLET_BENCH_DIR when set, else
// a temporary directory removed when the program ends.
QString dataDir();
// The case's file (preamble and bytes) in dataDir(), written when missing.
QString ensureFile(const Case& c);

// The whole file, read with plain POSIX calls. Throws std::runtime_error.
QByteArray readWholeFile(const QString& path);

// Fixes the allocator's policy for the timed runs, so that a figure and its
// floor always get memory the same way, whatever sizes they ask for: buffers
// of 8 MiB and more are fresh pages from the system (so a 20 MB copy pays its
// page faults, as it does in the program), smaller ones are reused from the
// heap. Without it glibc moves its threshold with every large free, and one
// of two nearly equal requests may get reused memory and the other fresh.
// Transparent huge pages are turned off for the process for the same reason.
void useFreshMemoryForLargeBuffers();

// `cp` of `source` over `target`, then an fsync of the copy: the seconds
// both take. Throws std::runtime_error.
double copyAndSyncSeconds(const QString& source, const QString& target);

// Peak resident set of this process so far, and the resident set now, in KiB.
long peakRssKiB();
long currentRssKiB();
// Starts the peak resident set over from the resident set now
// (/proc/self/clear_refs); false when the system does not allow it. And the
// peak since then, in KiB (VmHWM); -1 when the system cannot tell.
bool resetPeakRss();
long peakRssSinceResetKiB();

} // namespace bench
