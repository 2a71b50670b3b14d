#include "extension/Lens.h"

int main() { return orvanta::lensMain(); }
