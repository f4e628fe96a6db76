// The shared library of the program's front and its window part is made of
// whole static libraries (app/CMakeLists.txt); it has no code of its own.
