// The program's entry point: everything happens in the run function.
#include "platform/gtk/app.h"

int main() {
    halvane::app_main();
}
