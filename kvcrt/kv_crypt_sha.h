#pragma once
// SHA-1, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) over byte buffers. Each digest has a
// caller-owned context: Start, any number of Updates, Finish; Generate does all three.
#include "kv_basic.h"

struct CRYPT_sha1_context
{
    KV_UINT64 total; // bytes so far
    KV_UINT32 state[5];
    KV_BYTE buffer[64];
};

struct CRYPT_sha256_context
{
    KV_UINT64 total;
    KV_UINT32 state[8];
    KV_BYTE buffer[64];
};

// SHA-384 is SHA-512 with other initial values, cut to 48 bytes.
struct CRYPT_sha384_context
{
    KV_UINT64 total;
    KV_UINT64 state[8];
    KV_BYTE buffer[128];
};
typedef CRYPT_sha384_context CRYPT_sha512_context;

void CRYPT_SHA1Start(CRYPT_sha1_context* context);
void CRYPT_SHA1Update(CRYPT_sha1_context* context, const KV_BYTE* data, size_t size);
void CRYPT_SHA1Finish(CRYPT_sha1_context* context, KV_BYTE digest[20]);
void CRYPT_SHA1Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[20]);

void CRYPT_SHA256Start(CRYPT_sha256_context* context);
void CRYPT_SHA256Update(CRYPT_sha256_context* context, const KV_BYTE* data, size_t size);
void CRYPT_SHA256Finish(CRYPT_sha256_context* context, KV_BYTE digest[32]);
void CRYPT_SHA256Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[32]);

void CRYPT_SHA384Start(CRYPT_sha384_context* context);
void CRYPT_SHA384Update(CRYPT_sha384_context* context, const KV_BYTE* data, size_t size);
void CRYPT_SHA384Finish(CRYPT_sha384_context* context, KV_BYTE digest[48]);
void CRYPT_SHA384Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[48]);

void CRYPT_SHA512Start(CRYPT_sha512_context* context);
void CRYPT_SHA512Update(CRYPT_sha512_context* context, const KV_BYTE* data, size_t size);
void CRYPT_SHA512Finish(CRYPT_sha512_context* context, KV_BYTE digest[64]);
void CRYPT_SHA512Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[64]);

// For tests: use the portable code even where the processor's SHA extensions would be used.
// Not for use while other threads hash.
void CRYPT_SHA_UsePortable(bool portable);
