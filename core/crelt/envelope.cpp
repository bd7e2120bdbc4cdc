/*
 * Turns an envelope into the bytes to sign, and makes and checks the two signatures over given
 * bytes. _package_to_sign gives the same text whether or not the signatures are already in the
 * envelope. Signing and verifying each hand stream::run_both one task per algorithm, and each task
 * writes only its own results, so they need no lock. Signing throws if either algorithm fails;
 * verifying accepts only when both signatures hold.
 */
#include "core/crelt/envelope.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/base/version.hpp"
#include "core/crypto/openssl.hpp"
#include "core/pqc/oqs.hpp"
#include "core/stream/pieces.hpp"
#include "core/stream/worker.hpp"

namespace orrelin {
namespace {

// These names must stay equal to the ones append_signatures writes: a signature member not caught
// here would enter the bytes to sign, and the text would change once the signatures are added.
bool is_signature_member(std::string_view name) {
    return name == "ed25519_signature" || name == "ml_dsa_65_signature";
}

}  // namespace

std::string _get_version() {
#ifdef ORRELIN_PACKAGE_VERSION
    // A packaged build records the installed version of "orrelin-pqc" here
    // (-DORRELIN_PACKAGE_VERSION="x.y.z"); an empty record counts as none.
    constexpr std::string_view recorded = ORRELIN_PACKAGE_VERSION;
    if (!recorded.empty()) return std::string(recorded);
#endif
    return std::string(kProgramVersion);
}

std::string _canonical_bytes(const json::Value& obj) {
    return json::canonical(obj);
}

std::string _package_to_sign(const json::Value& package) {
    if (!package.is_object()) return json::canonical(package);
    // The same text as the canonical form of a copy without the signatures, without copying
    // the (possibly very large) member values: sort pointers to the members instead.
    std::vector<const json::Member*> members;
    // An estimate for reserve: 2 for the braces, and for each member 4 for its quotes, colon and
    // comma. {"a":"b"} gives 2 + 5 + 3 = 10 for 9 characters. Escapes and values other than
    // strings are not counted, so the text may still outgrow it.
    std::size_t size = 2;
    for (const json::Member& m : package.as_object()) {
        if (is_signature_member(m.name)) continue;
        members.push_back(&m);
        size += m.name.size() + 4;
        if (m.value.is_string()) size += m.value.as_string().size() + 2;
    }
    std::sort(members.begin(), members.end(),
              [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        json::append_quoted(out, members[i]->name);
        out += ':';
        json::append_canonical(out, members[i]->value);
    }
    out += '}';
    return out;
}

SignaturePair sign_data_ed25519_ml_dsa65(ByteView dta, ByteView signing_private_key_bytes,
                                         ByteView ml_dsa_65_private_key_bytes) {
    // A key of the wrong size fails its import before anything is signed.
    if (signing_private_key_bytes.size() != 32) ossl::ed25519_sign(signing_private_key_bytes, ByteView{});

    SignaturePair pair;
    std::exception_ptr ml_dsa_error;
    stream::run_both(
        dta.size() >= stream::kParallelBytes,
        [&] { pair.ed25519_signature = ossl::ed25519_sign(signing_private_key_bytes, dta); },
        [&] {
            try {
                pqc::Signature signer("ML-DSA-65", ml_dsa_65_private_key_bytes);
                pair.ml_dsa_65_signature = signer.sign(dta);
            } catch (...) {
                // Held back so that it is thrown to the caller after run_both returns, not from
                // inside the task.
                ml_dsa_error = std::current_exception();
            }
        });
    if (ml_dsa_error) std::rethrow_exception(ml_dsa_error);
    return pair;
}

bool verify_signature_ed25519_ml_dsa65(ByteView dta, const SignaturePair& signatures,
                                       ByteView signing_public_key_bytes,
                                       ByteView ml_dsa_65_public_key_bytes) {
    // Runs before either task, so a refused Ed25519 key throws to the caller instead of giving
    // false.
    ossl::ed25519_check_public_key(signing_public_key_bytes);

    bool ed25519_ok = false;
    bool ml_dsa_ok = false;
    stream::run_both(
        dta.size() >= stream::kParallelBytes,
        [&] {
            ed25519_ok = ossl::ed25519_verify(signing_public_key_bytes, dta, signatures.ed25519_signature);
        },
        [&] {
            try {
                pqc::Signature verifier("ML-DSA-65");
                ml_dsa_ok = verifier.verify(dta, signatures.ml_dsa_65_signature, ml_dsa_65_public_key_bytes);
            } catch (...) {
                // An exception here counts as a failed check, so the caller sees false rather than
                // an error.
                ml_dsa_ok = false;
            }
        });
    return ed25519_ok && ml_dsa_ok;
}

}  // namespace orrelin
