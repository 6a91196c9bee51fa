// Oniguruma's library also exports the POSIX names regcomp, regexec, regerror
// and regfree. Loaded before the C library, it would hand its own regcomp to
// GTK and Mesa while their regexec still reached the C library's, and a regex
// compiled by one and run by the other hangs the program at start-up. These
// definitions in the executable come first in the lookup order and send every
// caller to the C library's functions.

#include <dlfcn.h>
#include <regex.h>

namespace {

template <class Fn>
Fn libc_function(const char* name) {
  static void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  void* f = libc ? dlvsym(libc, name, "GLIBC_2.3.4") : nullptr;
  if (!f && libc) f = dlvsym(libc, name, "GLIBC_2.2.5");
  return reinterpret_cast<Fn>(f);
}

}  // namespace

extern "C" {

int regcomp(regex_t* preg, const char* pattern, int cflags) {
  static auto real = libc_function<int (*)(regex_t*, const char*, int)>("regcomp");
  return real ? real(preg, pattern, cflags) : REG_ESPACE;
}

int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[], int eflags) {
  static auto real = libc_function<int (*)(const regex_t*, const char*, size_t, regmatch_t*, int)>("regexec");
  return real ? real(preg, string, nmatch, pmatch, eflags) : REG_NOMATCH;
}

size_t regerror(int errcode, const regex_t* preg, char* errbuf, size_t errbuf_size) {
  static auto real = libc_function<size_t (*)(int, const regex_t*, char*, size_t)>("regerror");
  return real ? real(errcode, preg, errbuf, errbuf_size) : 0;
}

void regfree(regex_t* preg) {
  static auto real = libc_function<void (*)(regex_t*)>("regfree");
  if (real) real(preg);
}

}  // extern "C"
