/* The start-up baseline: the least a converter must do. Opens the file,
   reads it and prints one line. Linked statically. */
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL) {
        return 1;
    }
    char buf[4096];
    size_t total = 0;
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        total += got;
    }
    fclose(f);
    printf("read %zu bytes\n", total);
    return 0;
}
