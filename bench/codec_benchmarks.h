// Registers the codec benchmarks: each case once for our codec and once for
// OpenSSL's Base64 on the same input, named "<case>/vurodoze" and
// "<case>/openssl" so that the ratio report can pair them.
#pragma once

void register_codec_benchmarks();
