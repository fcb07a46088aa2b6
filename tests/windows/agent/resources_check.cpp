// Reads a program's resources back through Windows' own functions, as Explorer, inventory
// tools and the loader read them, and prints them one per line:
//
//   resources_check.exe PROGRAM
//
//   version NAME=VALUE      each text of the version resource (US English, Unicode)
//   fixed FILE PRODUCT      the fixed file and product versions, a.b.c.d
//   icon WIDTHxHEIGHT BITS  each image of the first icon group
//   loaded SIZE WIDTHxHEIGHT the icon as LoadImage gives it at SIZE pixels
//   manifest TEXT           the manifest, on one line
//
// Exit status 0 when the program could be read, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w, int n = -1) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), size, nullptr, nullptr);
  if (n < 0 && !out.empty()) out.pop_back();
  return out;
}

#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: resources_check PROGRAM\n", stderr);
    return 2;
  }
  const wchar_t* path = argv[1];

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    std::printf("no version resource (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<BYTE> info(size);
  GetFileVersionInfoW(path, 0, size, info.data());
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                              L"LegalCopyright", L"OriginalFilename", L"ProductName",
                              L"ProductVersion"}) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    UINT len = 0;
    if (VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) && value)
      std::printf("version %s=%s\n", utf8(name).c_str(), utf8(value).c_str());
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed)
    std::printf("fixed %u.%u.%u.%u %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
                LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                LOWORD(fixed->dwProductVersionLS));

  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    std::printf("cannot open the program (error %lu)\n", GetLastError());
    return 1;
  }
  if (HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON)) {
    auto* head = static_cast<const GroupHeader*>(LockResource(LoadResource(module, group)));
    auto* entries = reinterpret_cast<const GroupEntry*>(head + 1);
    for (WORD i = 0; i < head->count; ++i) {
      const int w = entries[i].width ? entries[i].width : 256, h = entries[i].height ? entries[i].height : 256;
      std::printf("icon %dx%d %u\n", w, h, entries[i].bits);
    }
  }
  for (int want : {16, 20, 24, 32, 48, 256}) {
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, want, want, 0));
    ICONINFO ii{};
    BITMAP bm{};
    if (icon && GetIconInfo(icon, &ii) && GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm))
      std::printf("loaded %d %ldx%ld\n", want, bm.bmWidth, bm.bmHeight);
    else
      std::printf("loaded %d none\n", want);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    if (icon) DestroyIcon(icon);
  }
  if (HRSRC m = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    const char* text = static_cast<const char*>(LockResource(LoadResource(module, m)));
    std::string one(text, SizeofResource(module, m));
    for (char& c : one)
      if (c == '\r' || c == '\n') c = ' ';
    std::printf("manifest %s\n", one.c_str());
  }
  FreeLibrary(module);
  return 0;
}
