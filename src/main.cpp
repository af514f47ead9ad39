/*
 * Process entry point; app::app_main's return value becomes the exit status.
 */
#include "src/app/app.h"

int main() { return app::app_main(); }
