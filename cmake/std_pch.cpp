// The translation unit that carries the standard headers' precompiled
// header for the libraries.
