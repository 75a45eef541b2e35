#pragma once
// The speech shim's C interface. Inputs and outputs are NUL-terminated UTF-8 JSON texts;
// every returned text belongs to the caller, who gives it back with tarvolk_speech_free.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// {"available", "supported", "installed", "default_locale", "reason"}.
char* tarvolk_speech_info(void);

// Transcribes the file named by the request {"path", "locale", "install_assets",
// "speech_check_secs", "mime"}; `progress` (may be null) is called on this thread with
// `ctx` and the seconds of audio read, first with 0 and then about every 0.25 s; a
// non-zero answer asks to stop. Answers {"ok": true, ...} or {"ok": false, "kind", "error"}.
char* tarvolk_speech_transcribe(const char* request, int32_t (*progress)(void* ctx, double seconds), void* ctx);

void tarvolk_speech_free(char* text);

// Releases the recogniser models kept loaded after transcriptions.
void tarvolk_speech_end_retention(void);

#ifdef __cplusplus
}
#endif
