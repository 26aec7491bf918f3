#include "glide/lfb.hpp"
