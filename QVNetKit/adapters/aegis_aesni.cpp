// AEGIS with the AES round from the processor's AES instructions. This file
// alone is built with -maes; it is used only after a run-time check.

#include "aegis_impl.h"

#if defined(__x86_64__) && defined(__AES__)
#include <wmmintrin.h>

namespace qv::detail {
namespace {

struct AESNIOps {
    using block = __m128i;
    static block load(const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void store(uint8_t* p, block v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static block xor_(block a, block b) { return _mm_xor_si128(a, b); }
    static block and_(block a, block b) { return _mm_and_si128(a, b); }
    static block round(block in, block rk) { return _mm_aesenc_si128(in, rk); }
};

const aegis_implementation kAESNI = make_aegis_implementation<AESNIOps>("aesni");

}  // namespace

const aegis_implementation* const aegis_aesni_implementation = &kAESNI;

}  // namespace qv::detail

#else

namespace qv::detail {
const aegis_implementation* const aegis_aesni_implementation = nullptr;
}

#endif
