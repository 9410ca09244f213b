/*
 * Defines the global input_text, which stays null until the option scan sets it.
 */
#include "cli/input_text.h"

char* input_text = nullptr;
