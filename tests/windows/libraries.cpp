// Links every library of the Windows build statically and uses each once, so a broken or
// half-built library prefix fails here, under Wine, before the agent is built against it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <png.h>
// pcre2.h requires the code-unit width to be defined before it is included. The value 8 maps the
// plain names used below, such as pcre2_compile, to their UTF-8 variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>
#include <toml++/toml.h>
#include <utf8proc.h>

namespace {

// These are shared by every check. The mutex matters because the sqlite check runs on a thread of
// its own.
int failures = 0;
std::mutex report_mutex;

void check(bool ok, const char* what, const std::string& detail = {}) {
  std::lock_guard lock(report_mutex);
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what, detail.empty() ? "" : ": ",
              detail.c_str());
  if (!ok) ++failures;
}

void sqlite() {
  sqlite3* db = nullptr;
  // sqlite3_open usually returns a handle even when it fails, so sqlite3_errmsg can still report
  // the cause.
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    check(false, "sqlite open", sqlite3_errmsg(db));
    return;
  }
  // Inserts two rows, one ASCII and one a two-byte UTF-8 letter. The result of exec is not
  // examined: a failure shows up as a mismatch in the query below.
  sqlite3_exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('a'), ('\xc3\xa9');", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string got;
  // group_concat joins the rows with '+', then a space and the row count are appended. The
  // expected text is therefore "a+", the second value, " 2".
  if (sqlite3_prepare_v2(db, "SELECT group_concat(x, '+') || ' ' || count(*) FROM t", -1, &stmt,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    // got is set only when a row comes back. Otherwise it stays empty and the check fails.
    got = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  check(got == "a+\xc3\xa9 2", "sqlite query", std::string("SQLite ") + sqlite3_libversion());
  // Built with the options of Debian's own build.
  check(sqlite3_threadsafe() == 1 && sqlite3_compileoption_used("SECURE_DELETE") == 1,
        "sqlite options");
}

void pcre2() {
  // "Ärger": an upper-case non-ASCII letter, then lower-case ones.
  const std::string subject = "\xc3\x84rger";
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF reads the pattern and the subject as UTF-8, and PCRE2_UCP makes the \p properties
  // follow Unicode.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(u8"^(\\p{Lu})\\p{Ll}+$"),
                                 PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset,
                                 nullptr);
  if (re == nullptr) {
    check(false, "pcre2 compile");
    return;
  }
  int jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  std::size_t jit_size = 0;
  pcre2_pattern_info(re, PCRE2_INFO_JITSIZE, &jit_size);
  // pcre2_jit_compile returns 0 on success. A nonzero JIT size also shows that machine code was
  // actually produced.
  check(jit == 0 && jit_size > 0, "pcre2 JIT compile");
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  // The subject length is given in bytes, not characters.
  int rc = pcre2_jit_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                           0, md, nullptr);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // rc 2 means the whole match plus one group. ov[2] and ov[3] are group 1's start and end byte
  // offsets, and the capital letter takes two bytes, so they are 0 and 2.
  check(rc == 2 && ov[2] == 0 && ov[3] == 2, "pcre2 UTF match");
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

void jpeg() {
  const int w = 16, h = 8;
  // 16 by 8 RGB pixels make 384 bytes. Each byte is i*7 cut to 8 bits.
  std::vector<unsigned char> pixels(w * h * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // jpeg_mem_dest allocates the output buffer and fills out and out_size. The buffer is released
  // with free at the end.
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // The row offset is next_scanline*w*3, so row 2 starts at byte 96. Each jpeg_write_scanlines
    // call advances next_scanline by one.
    JSAMPROW row = &pixels[c.next_scanline * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // A complete JPEG starts with the FF D8 marker and ends with FF D9.
  bool ok = out_size > 4 && out[0] == 0xFF && out[1] == 0xD8 && out[out_size - 2] == 0xFF &&
            out[out_size - 1] == 0xD9;
  // And back: the decoder sees the same size.
  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, out, out_size);
  // Only the header is read, which is enough to compare width and height with what was encoded.
  ok = ok && jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK && d.image_width == w &&
       d.image_height == h;
  jpeg_destroy_decompress(&d);
  std::free(out);
  check(ok, "jpeg encode", std::to_string(out_size) + " bytes");
}

// Apart from its caller: nothing here changes after setjmp, so a longjmp clobbers nothing.
bool write_png(png_structp p, png_infop info, std::vector<unsigned char>* out) {
  // A nonzero return means libpng's error handling jumped back here, and the failure becomes
  // false.
  if (setjmp(png_jmpbuf(p))) return false;
  // The callback appends each chunk to the vector given as the I/O pointer. No flush function is
  // needed because nothing is buffered outside memory.
  png_set_write_fn(
      p, out,
      [](png_structp s, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(s));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  const png_uint_32 w = 4, h = 4;
  // The image is 4 by 4 with 8-bit RGB, so each row is 12 bytes.
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<unsigned char> row(w * 3, 0x80);
  for (png_uint_32 y = 0; y < h; ++y) png_write_row(p, row.data());
  png_write_end(p, nullptr);
  return true;
}

void png() {
  // No error callbacks are given, so libpng's defaults apply and errors jump to the setjmp in
  // write_png.
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  std::vector<unsigned char> out;
  bool written = write_png(p, info, &out);
  // Frees both structures whether or not the write succeeded.
  png_destroy_write_struct(&p, &info);
  // png_sig_cmp returns 0 when the first 8 bytes are the PNG signature.
  check(written && out.size() > 8 && png_sig_cmp(out.data(), 0, 8) == 0, "png write",
        std::to_string(out.size()) + " bytes, libpng " + png_get_libpng_ver(nullptr));
}

void utf8() {
  const std::string in = "\xc3\x84\xc3\x96\xc3\x9c \xce\xa3"; // "ÄÖÜ Σ"
  std::string out;
  utf8proc_int32_t cp = 0;
  for (std::size_t i = 0; i < in.size();) {
    // Returns the number of bytes consumed, or a negative value on invalid UTF-8, which ends the
    // loop.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(in.data()) + i,
                              static_cast<utf8proc_ssize_t>(in.size() - i), &cp);
    if (n <= 0) break;
    i += static_cast<std::size_t>(n);
    utf8proc_uint8_t buf[4];
    // Each code point is lower-cased and re-encoded into at most 4 bytes.
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(m));
  }
  // Each two-byte capital maps to a two-byte lower-case letter, and the space passes through
  // unchanged.
  check(out == "\xc3\xa4\xc3\xb6\xc3\xbc \xcf\x83", "utf8proc lower-case",
        std::string("utf8proc ") + utf8proc_version());
}

void toml_and_json() {
  try {
    auto t = toml::parse("name = \"Zo\xc3\xab\"\n[server]\nport = 8443\n");
    // value_or returns the fallback when a key is missing or has another type, so a missing key
    // fails the comparison instead of throwing.
    check(t["name"].value_or(std::string()) == "Zo\xc3\xab" &&
              t["server"]["port"].value_or(0) == 8443,
          "toml++ parse");
  } catch (const std::exception& e) {
    check(false, "toml++ parse", e.what());
  }
  try {
    auto j = nlohmann::json::parse(R"({"a": [1, 2, {"b": "\u00fc"}]})");
    check(j["a"][2]["b"] == "\xc3\xbc" && j.dump() == "{\"a\":[1,2,{\"b\":\"\xc3\xbc\"}]}",
          "nlohmann/json parse");
  } catch (const std::exception& e) {
    check(false, "nlohmann/json parse", e.what());
  }
}

}  // namespace

int main() {
  // On a thread of its own: the posix thread model's std::thread, linked statically.
  std::thread worker(sqlite);
  // Joined at once, so the checks still run one after another. The thread only shows that
  // std::thread starts and joins.
  worker.join();
  pcre2();
  jpeg();
  png();
  utf8();
  toml_and_json();
  // The summary line follows every check line. The exit status is 1 when any check failed.
  std::printf("%s\n", failures == 0 ? "all libraries work" : "some libraries FAILED");
  return failures == 0 ? 0 : 1;
}
