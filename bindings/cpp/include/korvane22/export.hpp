// Export marker of the C++ binding: the binding's library is built with
// hidden visibility and shows only what carries this mark (and its
// version script keeps the exports to namespace korvane22).
#ifndef KORVANE22_EXPORT_HPP
#define KORVANE22_EXPORT_HPP

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE22PP_API __attribute__((visibility("default")))
#else
#define KORVANE22PP_API
#endif

#endif // KORVANE22_EXPORT_HPP
