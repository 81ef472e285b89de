// The process entry of every build flavour. WALKORA_BUILD_KIND is set per
// executable: 1 installed, 2 local sign-in, 3 offline preview.
int main() { return 0; }
