// Gives each precompiled-header host target a source to compile.
