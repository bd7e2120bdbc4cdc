// The step the desktop application names for a failure comes from the reason the core's error
// carries, never from its wording: each failure the core gives a reason to, made by the core
// itself, names its step; the same message without the reason names none.
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/types.hpp"
#include "core/hybrid.hpp"
#include "core/keys.hpp"
#include "gui/errors.hpp"

using namespace orrelin;
using namespace orrelin::gui;

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// What `f` throws, as the worker hands it to the window.
template <class F>
std::exception_ptr thrown_by(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

}  // namespace

class ReasonsTest : public QObject {
    Q_OBJECT

private slots:
    void the_core_failures_name_their_steps() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path folder = dir.path().toStdString();
        const HybridKeypair sender = generate_hybrid_keypair(), recipient = generate_hybrid_keypair(),
                            stranger = generate_hybrid_keypair();
        write_all(folder / "plain.txt", "some text");
        hybrid_encrypt_file(folder / "plain.txt", folder / "plain.crelt",
                            {recipient.public_key, recipient.pqc_public_key}, sender.signing_private_key,
                            sender.ml_dsa_65_private_key);
        std::string v2 = read_all(folder / "plain.crelt");
        v2.replace(v2.find("\"format_version\": 1"), 19, "\"format_version\": 2");
        write_all(folder / "v2.crelt", v2);
        const auto decrypt = [&](const char* crelt, const HybridKeypair& from, const char* out) {
            return thrown_by([&] {
                hybrid_decrypt_file(folder / crelt, folder / out, recipient, from.signing_public_key,
                                    from.ml_dsa_65_public_key, {}, [](std::string_view) {});
            });
        };
        struct Row {
            const char* name;
            std::exception_ptr error;
            QString step;
        };
        const Row rows[] = {
            {"signatures that do not hold", decrypt("plain.crelt", stranger, "out"), "check signatures"},
            {"another format version", decrypt("v2.crelt", sender, "out"), "check the format version"},
            {"the input as the output", decrypt("plain.crelt", sender, "plain.crelt"),
             "choose the output file"},
            {"the two file keys differ", thrown_by([] {
                 fail(ErrorKind::InvalidValue, "Security Error: Key mismatch between classical and PQC!",
                      Reason::KeyMismatch);
             }),
             "compare the two unwrapped file keys"},
            // The wording alone names no step.
            {"the signatures' message without its reason",
             thrown_by([] { fail(ErrorKind::InvalidValue, "Signature verification failed!"); }), ""},
        };
        for (const Row& row : rows) {
            QVERIFY2(row.error != nullptr, row.name);
            QCOMPARE(step_of_error(row.error), row.step);
        }
    }
};

QTEST_APPLESS_MAIN(ReasonsTest)
#include "gui_reasons_test.moc"
