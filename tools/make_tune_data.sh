#!/bin/sh
# Builds the extra training files of the table search in directory $1:
#   include.h  the concatenation of a fixed list of glibc headers (~326 KB)
#   gdb.text   300 KiB of x86-64 code: /usr/bin/gdb (Debian gdb 13.1-3 amd64)
#              from file offset 1 MiB, inside its .text section
#   deflate.gz 160 KiB of deflate data, the head of
#              /usr/share/doc/dpkg/changelog.gz (Debian dpkg 1.21.22): data
#              that does not compress, which the search must not make grow
#   page.html  an HTML manual page: typesetting.html of groff's mom macros
#              (Debian groff 1.22.4)
#   urls.txt   a sorted list of web addresses, the first 256 KiB of every
#              distinct http(s) address in the changelogs and copyright
#              files under /usr/share/doc (depends on the packages installed)
#   ctype.bin  160 KiB of record-structured binary tables: the head of
#              glibc's /usr/lib/locale/C.utf8/LC_CTYPE
# and, for the fourth round, files whose bytes hardly compress but are not
# random, plus web addresses in the order they were written:
#   photo.jpg, shot.jpg  the JPEG photos f3.jpg and verify.jpeg of the Rust
#              embedded book (rustup's stable toolchain docs, rustc 1.95.0)
#   diagram.jpg  pyparsingClassDiagram_3.0.9.jpg (Debian google-cloud-cli
#              528.0.0, gsutil's copy of the pyparsing docs)
#   manual.pdf the libtasn1 manual (Debian libtasn1-doc 4.19.0)
#   mime.pdf   the PDF that documents the shared MIME-info database, the
#              only PDF in Debian shared-mime-info 2.2's doc folder
#   urls_all.txt every distinct http(s) address of the same changelogs and
#              copyright files, unsorted, in the order first met
# The search itself reads these plus ../shared/corpus/canterbury.
set -e
mkdir -p "${1:?usage: make_tune_data.sh DIR}"
out=$(cd "$1" && pwd)
cd /usr/include
cat stdio.h stdlib.h string.h unistd.h pthread.h math.h signal.h fcntl.h \
    time.h wchar.h ctype.h dirent.h > "$out/include.h"
dd if=/usr/bin/gdb of="$out/gdb.text" bs=1024 skip=1024 count=300 status=none
head -c 163840 /usr/share/doc/dpkg/changelog.gz > "$out/deflate.gz"
cp /usr/share/doc/groff-base/html/mom/typesetting.html "$out/page.html"
# Every address once, in the order first met; the sorted list is made from it.
zcat -f /usr/share/doc/*/changelog*.gz /usr/share/doc/*/copyright 2>/dev/null |
  grep -aoE 'https?://[^] <>"()'"'"',;]+' | awk '!seen[$0]++' > "$out/urls_all.txt"
LC_ALL=C sort -u "$out/urls_all.txt" | head -c 262144 > "$out/urls.txt"
head -c 163840 /usr/lib/locale/C.utf8/LC_CTYPE > "$out/ctype.bin"
rust=/root/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/share/doc/rust/html/embedded-book/assets
cp "$rust/f3.jpg" "$out/photo.jpg"
cp "$rust/verify.jpeg" "$out/shot.jpg"
cp /usr/lib/google-cloud-sdk/platform/gsutil/third_party/pyparsing/docs/_static/pyparsingClassDiagram_3.0.9.jpg \
   "$out/diagram.jpg"
cp /usr/share/doc/libtasn1-doc/libtasn1.pdf "$out/manual.pdf"
cp /usr/share/doc/shared-mime-info/*.pdf "$out/mime.pdf"
cd "$out" && sha256sum include.h gdb.text deflate.gz page.html urls.txt ctype.bin \
  photo.jpg shot.jpg diagram.jpg manual.pdf mime.pdf urls_all.txt
