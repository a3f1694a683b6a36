// Asks DirectWrite how it would render fonts, which is what a font's gasp
// table decides at small sizes:
//   rendering_mode.exe [--sizes PPEM[,PPEM...]] FONT...
// For each font (each face of a collection) and each size (9,12,16,24,48
// unless --sizes says otherwise) prints one line
//   PATH PPEM MODE GRIDFIT
// PATH is the argument as given, with "#N" after it for face N of a
// collection; MODE is the recommended DWRITE_RENDERING_MODE1 without its
// prefix (NATURAL_SYMMETRIC, NATURAL, GDI_CLASSIC, ...) and GRIDFIT the grid
// fit mode (GRID_FIT_MODE_ENABLED or GRID_FIT_MODE_DISABLED). The question is
// IDWriteFontFace3::GetRecommendedRenderingMode at 96 dpi, upright, with no
// transform, the antialiased outline threshold, natural measuring and no
// rendering parameters. A font DirectWrite cannot open is reported on
// standard error and the status is 1; a bad command line gives 2.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <dwrite_3.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Releases a COM pointer when it goes out of scope.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T** out() { return &pointer_; }

 private:
  T* pointer_ = nullptr;
};

const char* ModeName(DWRITE_RENDERING_MODE1 mode) {
  switch (mode) {
    case DWRITE_RENDERING_MODE1_DEFAULT: return "DEFAULT";
    case DWRITE_RENDERING_MODE1_ALIASED: return "ALIASED";
    case DWRITE_RENDERING_MODE1_GDI_CLASSIC: return "GDI_CLASSIC";
    case DWRITE_RENDERING_MODE1_GDI_NATURAL: return "GDI_NATURAL";
    case DWRITE_RENDERING_MODE1_NATURAL: return "NATURAL";
    case DWRITE_RENDERING_MODE1_NATURAL_SYMMETRIC: return "NATURAL_SYMMETRIC";
    case DWRITE_RENDERING_MODE1_OUTLINE: return "OUTLINE";
    case DWRITE_RENDERING_MODE1_NATURAL_SYMMETRIC_DOWNSAMPLED:
      return "NATURAL_SYMMETRIC_DOWNSAMPLED";
  }
  return "UNKNOWN_RENDERING_MODE";
}

const char* GridFitName(DWRITE_GRID_FIT_MODE mode) {
  switch (mode) {
    case DWRITE_GRID_FIT_MODE_DEFAULT: return "GRID_FIT_MODE_DEFAULT";
    case DWRITE_GRID_FIT_MODE_DISABLED: return "GRID_FIT_MODE_DISABLED";
    case DWRITE_GRID_FIT_MODE_ENABLED: return "GRID_FIT_MODE_ENABLED";
  }
  return "UNKNOWN_GRID_FIT_MODE";
}

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size) - 1);
  return out;
}

// The sizes in "9,12,16", or false when a part is not a whole number from 1
// to 4096.
bool ParseSizes(const wchar_t* text, std::vector<int>& sizes) {
  sizes.clear();
  const wchar_t* at = text;
  for (;;) {
    int value = 0;
    const wchar_t* start = at;
    while (*at >= L'0' && *at <= L'9' && value <= 4096) value = value * 10 + (*at++ - L'0');
    if (at == start || value < 1 || value > 4096) return false;
    sizes.push_back(value);
    if (*at == L'\0') return true;
    if (*at++ != L',') return false;
  }
}

void Failed(const std::string& name, const char* step, HRESULT result) {
  std::fprintf(stderr, "rendering_mode: %s: %s failed: 0x%08lX\n", name.c_str(), step,
               static_cast<unsigned long>(result));
}

// Prints the lines of one face; false when DirectWrite refused it.
bool AskFace(IDWriteFactory* factory, IDWriteFontFile* file, DWRITE_FONT_FACE_TYPE type,
             UINT32 index, const std::string& name, const std::vector<int>& sizes) {
  IDWriteFontFile* files[] = {file};
  Com<IDWriteFontFace> face;
  HRESULT result =
      factory->CreateFontFace(type, 1, files, index, DWRITE_FONT_SIMULATIONS_NONE, face.out());
  if (FAILED(result)) {
    Failed(name, "CreateFontFace", result);
    return false;
  }
  Com<IDWriteFontFace3> face3;
  result = face->QueryInterface(__uuidof(IDWriteFontFace3),
                                reinterpret_cast<void**>(face3.out()));
  if (FAILED(result)) {
    Failed(name, "QueryInterface(IDWriteFontFace3)", result);
    return false;
  }
  for (int ppem : sizes) {
    DWRITE_RENDERING_MODE1 mode = DWRITE_RENDERING_MODE1_DEFAULT;
    DWRITE_GRID_FIT_MODE grid_fit = DWRITE_GRID_FIT_MODE_DEFAULT;
    result = face3->GetRecommendedRenderingMode(
        static_cast<FLOAT>(ppem), 96.0f, 96.0f, nullptr, FALSE,
        DWRITE_OUTLINE_THRESHOLD_ANTIALIASED, DWRITE_MEASURING_MODE_NATURAL, nullptr, &mode,
        &grid_fit);
    if (FAILED(result)) {
      Failed(name, "GetRecommendedRenderingMode", result);
      return false;
    }
    std::printf("%s %d %s %s\n", name.c_str(), ppem, ModeName(mode), GridFitName(grid_fit));
  }
  return true;
}

// Prints the lines of every face of the font at `path`; false when
// DirectWrite refused any.
bool AskFont(IDWriteFactory* factory, const wchar_t* path, const std::vector<int>& sizes) {
  const std::string name = Utf8(path);
  wchar_t full[32768];
  const DWORD length = GetFullPathNameW(path, 32768, full, nullptr);
  if (length == 0 || length >= 32768) {
    std::fprintf(stderr, "rendering_mode: %s: no full path: %lu\n", name.c_str(),
                 GetLastError());
    return false;
  }
  Com<IDWriteFontFile> file;
  HRESULT result = factory->CreateFontFileReference(full, nullptr, file.out());
  if (FAILED(result)) {
    Failed(name, "CreateFontFileReference", result);
    return false;
  }
  BOOL supported = FALSE;
  DWRITE_FONT_FILE_TYPE file_type = DWRITE_FONT_FILE_TYPE_UNKNOWN;
  DWRITE_FONT_FACE_TYPE face_type = DWRITE_FONT_FACE_TYPE_UNKNOWN;
  UINT32 faces = 0;
  result = file->Analyze(&supported, &file_type, &face_type, &faces);
  if (FAILED(result)) {
    Failed(name, "Analyze", result);
    return false;
  }
  if (!supported || faces == 0) {
    std::fprintf(stderr, "rendering_mode: %s: not a font DirectWrite supports\n",
                 name.c_str());
    return false;
  }
  const bool collection = face_type == DWRITE_FONT_FACE_TYPE_OPENTYPE_COLLECTION;
  bool ok = true;
  for (UINT32 index = 0; index < faces; ++index) {
    const std::string face_name =
        collection ? name + "#" + std::to_string(index) : name;
    ok = AskFace(factory, file.get(), face_type, index, face_name, sizes) && ok;
  }
  return ok;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  std::vector<int> sizes = {9, 12, 16, 24, 48};
  int first = 1;
  if (argc >= 3 && std::wcscmp(argv[1], L"--sizes") == 0) {
    if (!ParseSizes(argv[2], sizes)) first = argc;  // a usage error below
    else first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: rendering_mode [--sizes PPEM[,PPEM...]] FONT...\n");
    return 2;
  }
  Com<IDWriteFactory> factory;
  const HRESULT result =
      DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                          reinterpret_cast<IUnknown**>(factory.out()));
  if (FAILED(result)) {
    std::fprintf(stderr, "rendering_mode: DWriteCreateFactory failed: 0x%08lX\n",
                 static_cast<unsigned long>(result));
    return 1;
  }
  bool ok = true;
  for (int index = first; index < argc; ++index) {
    ok = AskFont(factory.get(), argv[index], sizes) && ok;
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
