// Console command interpreter, SIGINT handler and shutdown helper of the camera program. Nothing in the
// system reaches them from main; they serve a developer at the console.
#pragma once

// One console command row: its number and what it does with the three parameters.
struct main_cmd_item {
    int command;
    void (*run)(int param1, int param2, int param3);
};

void MAIN_HandleCommand(int command, int param1, int param2, int param3);
// Runs a text such as "6-1-1920-1080"; -1 when the command number is 0 or missing.
int MAIN_ParseCommand(char *text);
int MAIN_SignalInit(void);
void MAIN_SignalHandler(int signo);
// Stops a running recording; 0.
int MAIN_Uninit(void);
