#include "subpixel.hpp"
