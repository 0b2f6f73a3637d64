// The window's resource IDs, shared by the resource script and the code.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_BRINDLEIAP_DIALOG 102
#define IDS_INIT_FAILED 103
#define IDR_MAINFRAME 128
#define IDI_PASS 130
#define IDI_FAIL 131
#define IDI_PENDING 132
#define IDI_FOLDER 135

#define IDC_PROGRESS 1000
#define IDC_DOWNLOAD 1001
#define IDC_LOAD 1002
#define IDC_STATUS 1008
#define IDC_PASS_ICON 1010
#define IDC_FAIL_ICON 1011
#define IDC_PENDING_ICON 1012
#define IDC_IMAGE_PATH 1015
#define IDC_TIME_COST 1017
#define IDC_RESULT 1025
#define IDC_KVM_CODE 1034
#define IDC_BOOTLOADER_CODE 1035
#define IDC_SOFTWARE_CONFIG 1036
#define IDC_CONNECT 1038
#define IDC_VID_LABEL 1039
#define IDC_PID_LABEL 1040
#define IDC_VID 1041
#define IDC_PID 1042

// Kept below 0xF000 with the low four bits clear, since Windows uses those bits of a WM_SYSCOMMAND
// wParam itself: masking with 0xFFF0 leaves 0x0010 unchanged.
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
// Some Windows headers define it already, hence the guard.
#define IDC_STATIC (-1)
#endif
