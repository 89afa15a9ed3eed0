// Everything a run prints: banner, header message, settings report, progress
// and restart lines, closing statistics, failures.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "driver/internal.h"
#include "model/model.h"

namespace zem {

namespace {

// The build stamp, "dd.mm.yyyy hh:mm", from the compiler's __DATE__
// ("Mmm dd yyyy") and __TIME__ ("hh:mm:ss").
void format_build_stamp(char out[17]) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  const char* time = __TIME__;
  int month = 1;
  for (int m = 0; m < 12; ++m)
    if (std::strncmp(months + 3 * m, date, 3) == 0) month = m + 1;
  out[0] = date[4] == ' ' ? '0' : date[4];
  out[1] = date[5];
  out[2] = '.';
  out[3] = char('0' + month / 10);
  out[4] = char('0' + month % 10);
  out[5] = '.';
  std::memcpy(out + 6, date + 7, 4);
  out[10] = ' ';
  std::memcpy(out + 11, time, 5);
  out[16] = 0;
}

// The bullet is the byte 0xFE, the square it shows on the consoles it was
// made for; a UTF-8 terminal gets that square as its own character.
const char* bullet_for(FILE* out) {
  const int fd = fileno(out);
  if (fd < 0 || !isatty(fd)) return "\xFE";
  const char* locale = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (locale && (strcasestr(locale, "UTF-8") || strcasestr(locale, "UTF8")))
    return "\xE2\x96\xA0";
  return "\xFE";
}

void end_open_line() {
  if (console.line_open) std::fputc('\n', console.out);
  console.line_open = false;
}

}  // namespace

const char* banner_text() {
  static char text[128];
  if (!text[0]) {
    char stamp[17];
    format_build_stamp(stamp);
    std::snprintf(text, sizeof text,
                  "ZEM 06 [%s] experimental CM compressor by the zem developers\n", stamp);
  }
  return text;
}

void console_begin(FILE* out) {
  console.out = out;
  console.bullet = bullet_for(out);
  console.line_open = false;
}

void print_fatal(const char* message) {
  end_open_line();
  if (settings.show_messages) std::fputs(banner_text(), console.out);
  std::fputs(message, console.out);
  std::fflush(console.out);
}

void print_failure(const char* message) {
  end_open_line();
  std::fputs(message, console.out);
  std::fflush(console.out);
}

void print_raw(const char* text) {
  std::fputs(text, console.out);
  console.line_open = false;
  std::fflush(console.out);
}

void print_header_message(const char* source_name, const char* output_name) {
  if (!settings.show_messages) return;
  const char* b = console.bullet;
  std::fprintf(console.out, "%s %s %scoding...\n %s  Input file: \"%s\"\n %s Output file: \"%s\"\n",
               banner_text(), b, settings.decode_mode ? "De" : "En", b, source_name, b,
               output_name);
  std::fflush(console.out);
}

void print_settings_report(int32_t sse_mb) {
  if (!settings.show_messages) return;
  const char* b = console.bullet;
  FILE* f = console.out;
  std::fprintf(f, " %s Using model order %i.\n", b, settings.model_order - 1);
  std::fprintf(f, " %s Using up to %iM+%iM+%iM=%iM of RAM.\n", b, settings.window_mb,
               settings.memory_mb, sse_mb, settings.window_mb + settings.memory_mb + sse_mb);
  std::fprintf(f, " %s Init Window setting = %i%%\n", b, settings.init_window_percent);
  std::fprintf(f, " %s SSE Depth = %i\n", b, settings.sse_depth);
  if (settings.e8_enabled) std::fprintf(f, " %s E8 enabled\n", b);
  std::fflush(f);
}

void print_progress(uint32_t done, uint32_t length, long out_position, int32_t sse_mb,
                    bool no_model) {
  const int text_mb = no_model ? 0 : int((arena.node_edge - window.base) >> 20);
  const int in_use = no_model ? 0 : arena.chunks_in_use;
  const int total = no_model ? settings.memory_mb
                             : settings.window_mb + settings.memory_mb + sse_mb;
  std::fprintf(console.out, "\rInp=%i/%i Out=%i M%i/%i/%i\t", int(done), int(length),
               int(out_position), text_mb, in_use, total);
  std::fflush(console.out);
  console.line_open = true;
}

void print_restart_line(uint32_t block_end, int32_t block_size, int32_t init_window) {
  std::fprintf(console.out, "\r<<< blockend=%i blocksize=%i initwindow=%i >>>\n",
               int(block_end), block_size, init_window);
  std::fflush(console.out);
  console.line_open = false;
}

void print_statistics(uint32_t elapsed_ms, uint32_t free_kib) {
  if (!settings.show_messages) return;
  std::fprintf(console.out, "You'd just wasted %i.%03is; %ik of reserved memory left unused.\n\n",
               int(elapsed_ms / 1000), int(elapsed_ms % 1000), int(free_kib));
  std::fflush(console.out);
}

}  // namespace zem
