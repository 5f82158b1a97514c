#pragma once
// Random numbers: a Mersenne Twister with a state of 848 words (middle distance 456, not
// MT19937's 624 and 397: its outputs differ from std::mt19937's), two fillers built on the
// platform's rand() and on that generator, a filler from the operating system's random source,
// and version-4 GUIDs.
#include "kv_basic.h"
#include "kv_basic_bstring.h"

// The state: 850 words from the default manager, word 0 the index of the next output, word 1
// the seeded flag, words 2 to 849 the 848 state words. Null when out of memory.
void* KV_Random_MT_Start(KV_DWORD seed);
// The next tempered output; 0 for an unseeded state.
KV_DWORD KV_Random_MT_Generate(void* state);
void KV_Random_MT_Close(void* state);

// Time-of-day seeded rand(): predictable, and equal in two processes started in the same
// microsecond (modulo 65,536). Not for anything that must be unique or secret.
void KV_Random_GenerateBase(KV_DWORD* values, KV_INT32 count);
// One seed from KV_Random_GenerateBase, then a fresh Mersenne Twister: as predictable.
void KV_Random_GenerateMT(KV_DWORD* values, KV_INT32 count);
// The operating system's random source (getrandom); false when it gave nothing usable, in which
// case the words must not be used.
bool KV_Random_GenerateCrypto(KV_DWORD* values, KV_INT32 count);

struct KV_GUID
{
    KV_BYTE bytes[16];
};

// Random version-4 GUID: byte 6's high digit is 4, byte 8's is 8 to B. The bytes come from the
// operating system's random source so that GUIDs of different processes never collide.
void KV_GUID_CreateV4(KV_GUID* guid);
// Upper-case hexadecimal pairs in stored order; separated: dashes after bytes 3, 5, 7 and 9.
void KV_GUID_ToString(const KV_GUID* guid, CKV_ByteString& text, bool separated);
