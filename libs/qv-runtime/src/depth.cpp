#include "depth.hpp"
