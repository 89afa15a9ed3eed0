#!/bin/sh
# Builds the two extra training files of the table search in directory $1:
#   include.h  the concatenation of a fixed list of glibc headers (~326 KB)
#   gdb.text   300 KiB of x86-64 code: /usr/bin/gdb (Debian gdb 13.1-3 amd64)
#              from file offset 1 MiB, inside its .text section
#   deflate.gz 160 KiB of deflate data, the head of
#              /usr/share/doc/dpkg/changelog.gz (Debian dpkg 1.21.22): data
#              that does not compress, which the search must not make grow
# The search itself reads these plus ../shared/corpus/canterbury.
set -e
mkdir -p "${1:?usage: make_tune_data.sh DIR}"
out=$(cd "$1" && pwd)
cd /usr/include
cat stdio.h stdlib.h string.h unistd.h pthread.h math.h signal.h fcntl.h \
    time.h wchar.h ctype.h dirent.h > "$out/include.h"
dd if=/usr/bin/gdb of="$out/gdb.text" bs=1024 skip=1024 count=300 status=none
head -c 163840 /usr/share/doc/dpkg/changelog.gz > "$out/deflate.gz"
cd "$out" && sha256sum include.h gdb.text deflate.gz
