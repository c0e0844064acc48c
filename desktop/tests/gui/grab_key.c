/* Holds a key grab on the root window, as another program that owns a global hotkey would.
 *   grab_key <keysym name> <modifiers: any of c s a w>   (runs until killed) */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Display* display = XOpenDisplay(NULL);
    if (!display) return 1;
    unsigned modifiers = 0;
    if (strchr(argv[2], 'c')) modifiers |= ControlMask;
    if (strchr(argv[2], 's')) modifiers |= ShiftMask;
    if (strchr(argv[2], 'a')) modifiers |= Mod1Mask;
    if (strchr(argv[2], 'w')) modifiers |= Mod4Mask;
    KeyCode key = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
    XGrabKey(display, key, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    printf("grabbed\n");
    fflush(stdout);
    for (;;) pause();
}
