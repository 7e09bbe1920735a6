/* Export and linkage markers shared by every public header. */
#ifndef KORVANE22_EXPORT_H
#define KORVANE22_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif

#ifdef __cplusplus
#define KORVANE_BEGIN_DECLS extern "C" {
#define KORVANE_END_DECLS }
#else
#define KORVANE_BEGIN_DECLS
#define KORVANE_END_DECLS
#endif

#endif /* KORVANE22_EXPORT_H */
