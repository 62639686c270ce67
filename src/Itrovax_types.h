// Included by the generated entry points: the checked conversion of sparse
// host matrices must be visible where the arguments are converted.
#include "itrovax.h"
