// Run before the encoder tests' main under node: the SIMD128 build is the
// one the dispatch must pick in WebAssembly.
Module["preRun"] = [() => { ENV["QUILTER_EXPECT_ENCODER"] = "simd128"; }];
