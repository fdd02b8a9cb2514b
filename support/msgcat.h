#pragma once
// Message-catalogue lookup. Every message text is looked up before it is
// formatted: the front end's in the domain "vek", the object layer's in
// the domain "kest". The answer is the translation or `msgid` itself.

inline constexpr const char VEK_TEXT_DOMAIN[] = "vek";
inline constexpr const char KEST_TEXT_DOMAIN[] = "kest";
inline constexpr const char LOCALE_DIRECTORY[] = "/usr/local/share/locale";

const char *vek_text(const char *msgid);
const char *kest_text(const char *msgid);
