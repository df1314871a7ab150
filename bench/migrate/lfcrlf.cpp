// bench/migrate/lfcrlf -- the reference point of the migration benchmark: copies every
// file of a tree into a mirror tree with LF turned into CR LF, and nothing else (no
// lists, no names, no times). Usage: bench_lfcrlf SOURCE DESTINATION
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Walks the source tree depth first, making each directory before its contents, and streams
// regular files one at a time through two shared buffers. A failed file or unreadable directory
// does not stop the walk; it only turns the exit status to 1.
constexpr size_t kBuffer = 1 << 20;
// Output is twice the input size because a chunk of nothing but LF doubles.
std::vector<char> in(kBuffer), out(2 * kBuffer);

bool convert(const std::string& src, const std::string& dst) {
    int a = open(src.c_str(), O_RDONLY);
    if (a < 0) return false;
    int b = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (b < 0) {
        close(a);
        return false;
    }
    bool ok = true;
    char previous = 0;
    ssize_t n;
    while ((n = read(a, in.data(), kBuffer)) > 0) {
        size_t o = 0;
        const char* p = in.data();
        const char* end = p + n;
        while (p < end) {
            const char* lf = static_cast<const char*>(memchr(p, '\n', end - p));
            size_t segment = (lf ? lf : end) - p;
            memcpy(out.data() + o, p, segment);
            o += segment;
            if (!lf) {
                previous = end[-1];
                break;
            }
            // An existing CR LF stays as it is. With an empty segment the preceding byte is in
            // `previous`, which carries across reads: a chunk ending in CR followed by one
            // starting with LF gets no second CR.
            if ((segment ? p[segment - 1] : previous) != '\r') out[o++] = '\r';
            out[o++] = '\n';
            previous = '\n';
            p = lf + 1;
        }
        if (write(b, out.data(), o) != static_cast<ssize_t>(o)) ok = false;
    }
    close(a);
    close(b);
    // n is 0 at end of file and -1 after a read error.
    return ok && n == 0;
}

bool walk(const std::string& src, const std::string& dst, unsigned long* files) {
    mkdir(dst.c_str(), 0777);
    DIR* d = opendir(src.c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string s = src + "/" + e->d_name, t = dst + "/" + e->d_name;
        struct stat st;
        if (lstat(s.c_str(), &st) != 0) continue;
        // lstat does not follow symbolic links, so they match neither branch and are skipped.
        if (S_ISDIR(st.st_mode))
            ok = walk(s, t, files) && ok;
        else if (S_ISREG(st.st_mode)) {
            // The call stands left of && so that an earlier failure cannot short-circuit it.
            ok = convert(s, t) && ok;
            ++*files;
        }
    }
    closedir(d);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SOURCE DESTINATION\n", argv[0]);
        return 1;
    }
    unsigned long files = 0;
    bool ok = walk(argv[1], argv[2], &files);
    printf("%lu files\n", files);
    return ok ? 0 : 1;
}
