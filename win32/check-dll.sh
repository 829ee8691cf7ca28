#!/usr/bin/env bash
# Checks the built module DLL from its PE headers (objdump -p, -h, -d):
#   - a 32-bit (PE32, i386) DLL;
#   - the export table holds exactly fltInfo, fltEnumDimensions, fltLoad,
#     fltSave and DllMain, under these plain names;
#   - the entry point is DllMain itself (no C runtime start-up code), and
#     DllMain's code is "return TRUE" and nothing else;
#   - the imports are the ten kernel services from the kernel DLL and, from
#     msvcrt.dll, only functions on the allowed list below: block copies and
#     fills the compiler emits and pure arithmetic. No C runtime memory or
#     file function (malloc, free, fopen, _open, ...), no other DLL;
#   - no thread-local storage (no TLS directory, no .tls section) and no
#     writable section except .idata, the import address table the loader
#     fills in; so no .data or .bss of the module's own.
#
#   check-dll.sh path/to/fltjbig.dll
# Environment: OBJDUMP (default i686-w64-mingw32-objdump), KERNEL_DLL (the
# DLL that provides the kernel services, default hostkrn.dll).
set -euo pipefail

dll=${1:?usage: check-dll.sh path/to/fltjbig.dll}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
kernel_dll=${KERNEL_DLL:-hostkrn.dll}

# msvcrt.dll functions the module may import: neither memory allocation nor
# files nor any other state of the C runtime.
allowed_crt="memcpy memmove memset memcmp ceil floor trunc frexp ldexp fabs"
kernel_services="krnAlloc krnFree krnOpen krnRead krnWrite krnSeek krnClose \
krnCreatePalette krnDefaultPalette krnPrepareBitmap"
exports_wanted="DllMain fltEnumDimensions fltInfo fltLoad fltSave"

failures=0
fail() {
  echo "check-dll: FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "check-dll: ok: $*"; }

[ -f "$dll" ] || { echo "check-dll: no such file: $dll" >&2; exit 2; }
headers=$("$objdump" -p "$dll")
sections=$("$objdump" -h "$dll")

# ---- Format ----
if grep -q 'file format pei-i386' <<<"$headers" && grep -qE '^Magic[[:space:]]+010b' <<<"$headers"; then
  ok "PE32 i386 image"
else
  fail "not a 32-bit i386 PE image"
fi
if grep -qE '^Characteristics.*' <<<"$headers" && grep -q 'DLL' <<<"$(grep -A12 '^Characteristics' <<<"$headers")"; then
  ok "image is a DLL"
else
  fail "image is not flagged as a DLL"
fi

# ---- Exports ----
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
          sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+(.*)$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$exports" = "$exports_wanted" ]; then
  ok "exports: $exports"
else
  fail "exports are '$exports', want exactly '$exports_wanted'"
fi

# ---- Entry point and DllMain ----
entry=$(sed -nE 's/^AddressOfEntryPoint[[:space:]]+([0-9a-fA-F]+)$/\1/p' <<<"$headers")
base=$(sed -nE 's/^ImageBase[[:space:]]+([0-9a-fA-F]+)$/\1/p' <<<"$headers")
# The export address table lists RVAs in ordinal order and the names are
# sorted, so find DllMain's ordinal from the name table.
dllmain_index=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
                sed -nE 's/^[[:space:]]*\[[[:space:]]*([0-9]+)\][[:space:]]+DllMain$/\1/p')
dllmain_rva=""
if [ -n "$dllmain_index" ]; then
  dllmain_rva=$(sed -n '/^Export Address Table --/,/^$/p' <<<"$headers" |
                sed -nE "s/^[[:space:]]*\[[[:space:]]*${dllmain_index}\][[:space:]]+\+base\[[[:space:]]*[0-9]+\][[:space:]]+([0-9a-fA-F]+).*/\1/p")
fi
if [ -n "$entry" ] && [ -n "$dllmain_rva" ] && [ $((16#$entry)) -eq $((16#$dllmain_rva)) ]; then
  ok "entry point is DllMain (RVA $dllmain_rva): no C runtime start-up"
else
  fail "entry point RVA '${entry:-?}' is not DllMain's '${dllmain_rva:-?}'"
fi
if [ -n "$entry" ] && [ -n "$base" ]; then
  start=$(printf '0x%x' $((16#$base + 16#$entry)))
  stop=$(printf '0x%x' $((16#$base + 16#$entry + 16)))
  body=$("$objdump" -d --no-show-raw-insn "$dll" --start-address="$start" --stop-address="$stop" |
         sed -nE 's/^[[:space:]]*[0-9a-f]+:[[:space:]]+(.*)$/\1/p' | sed -E 's/[[:space:]]+/ /g' |
         awk '{ print } /^ret/ { exit }' | tr '\n' ';')
  if [ "$body" = 'mov $0x1,%eax;ret $0xc;' ]; then
    ok "DllMain returns TRUE and pops its three arguments (__stdcall), nothing else"
  else
    fail "DllMain's code is '$body', want 'mov \$0x1,%eax; ret \$0xc'"
  fi
fi

# ---- Calling convention of the entry points ----
# __stdcall with one pointer argument: every return pops 4 bytes. Needs the
# symbol table (a stripped DLL skips this check).
symbols=$("$objdump" -t "$dll")
if grep -q '_fltLoad@4' <<<"$symbols"; then
  # Each entry point's own code: from its symbol to the next function
  # symbol of .text, local ones included (objdump's --disassemble=SYMBOL
  # runs on over the static functions that follow).
  text_vma=$("$objdump" -h "$dll" | awk '$2 == ".text" { print $4; exit }')
  functions=$(awk '/\(sec  1\)/ && /\(ty   20\)/ { print $(NF-1), $NF }' <<<"$symbols" | sort)
  for f in fltInfo fltEnumDimensions fltLoad fltSave; do
    from=$(awk -v s="_$f@4" '$2 == s { print $1; exit }' <<<"$functions")
    to=$(awk -v a="$from" 'found { print $1; exit } $1 == a { found = 1 }' <<<"$functions")
    start=$(printf '0x%x' $((16#$text_vma + from)))
    if [ -n "$to" ]; then stop=$(printf '0x%x' $((16#$text_vma + to))); else stop=$(printf '0x%x' $((16#$text_vma + from + 65536))); fi
    rets=$("$objdump" -d --no-show-raw-insn --start-address="$start" --stop-address="$stop" "$dll" |
           sed -nE 's/^[[:space:]]*[0-9a-f]+:[[:space:]]+(ret.*)$/\1/p' | sed -E 's/[[:space:]]+/ /g' | sort -u |
           tr '\n' ';')
    if [ "$rets" = 'ret $0x4;' ]; then
      ok "$f returns with 'ret \$0x4' (__stdcall, one argument)"
    else
      fail "$f returns with '$rets', want only 'ret \$0x4'"
    fi
  done
else
  echo "check-dll: note: no symbol table, the entry points' returns are not checked"
fi

# ---- Imports ----
# objdump -p prints, per imported DLL, "DLL Name: x" and then one line per
# function: hint/name RVA, hint, name.
imports=$(sed -n '/^The Import Tables/,/^The Export Tables/p' <<<"$headers" | awk '
  /DLL Name:/ { dll = tolower($3); next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll, $3 }')
if [ -z "$imports" ]; then
  fail "no imports found (objdump output not understood?)"
fi
kernel_lc=$(tr 'A-Z' 'a-z' <<<"$kernel_dll")
bad=0
while read -r from name; do
  [ -n "$from" ] || continue
  if [ "$from" = "$kernel_lc" ]; then
    if ! grep -qw -- "$name" <<<"$kernel_services"; then
      fail "imports $name from the kernel DLL, which is not a kernel service"; bad=1
    fi
  elif [ "$from" = "msvcrt.dll" ]; then
    if ! grep -qw -- "$name" <<<"$allowed_crt"; then
      fail "imports the C runtime function $name (allowed from msvcrt.dll: $allowed_crt)"; bad=1
    fi
  else
    fail "imports $name from $from: only $kernel_dll and msvcrt.dll ($allowed_crt) may be imported"; bad=1
  fi
done <<<"$imports"
missing=""
for s in $kernel_services; do
  grep -qx -- "$kernel_lc $s" <<<"$imports" || missing="$missing $s"
done
if [ -n "$missing" ]; then
  fail "kernel services not imported from $kernel_dll:$missing"
elif [ $bad -eq 0 ]; then
  crt=$(awk '$1 == "msvcrt.dll" { print $2 }' <<<"$imports" | tr '\n' ' ' | sed 's/ $//')
  ok "imports: the ten kernel services from $kernel_dll; from msvcrt.dll: ${crt:-nothing}"
fi

# ---- Thread-local storage and writable data ----
tls=$(sed -nE 's/^Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory.*/\1 \2/p' <<<"$headers")
if [ "$tls" = "00000000 00000000" ] && ! grep -qE '^[[:space:]]*[0-9]+ \.tls' <<<"$sections"; then
  ok "no thread-local storage"
else
  fail "the DLL has thread-local storage (TLS directory '$tls' or a .tls section)"
fi
# objdump -h prints each section on one line and its flags on the next.
writable=$(awk '
  /^[[:space:]]*[0-9]+ / { name = $2; size = $3; next }
  name != "" && /ALLOC/ && !/READONLY/ { print name, size }
  { name = "" }' <<<"$sections")
bad=0
while read -r name size; do
  [ -n "$name" ] || continue
  if [ "$name" != ".idata" ] && [ $((16#$size)) -ne 0 ]; then
    fail "writable section $name of 0x$size bytes"; bad=1
  fi
done <<<"$writable"
[ $bad -eq 0 ] && ok "no writable section but .idata (the import address table)"

if [ $failures -ne 0 ]; then
  echo "check-dll: $failures check(s) failed for $dll" >&2
  exit 1
fi
echo "check-dll: all checks passed for $dll"
