// Stand-in for the USB I/O control function numbers.
#pragma once

#define FILE_DEVICE_USB 0x00000022
#define FILE_DEVICE_USBEX 0x00000049

// Function numbers of the internal (kernel) requests.
#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9
#define USB_RECORD_FAILURE 10
#define USB_GET_BUS_INFO 264
#define USB_GET_CONTROLLER_NAME 265
#define USB_GET_BUSGUID_INFO 266
#define USB_GET_PARENT_HUB_INFO 267
#define USB_GET_DEVICE_HANDLE 268
#define USB_GET_DEVICE_HANDLE_EX 269
#define USB_GET_TT_DEVICE_HANDLE 270
#define USB_GET_TOPOLOGY_ADDRESS 271
#define USB_IDLE_NOTIFICATION_EX 272
#define USB_REQ_GLOBAL_SUSPEND 273
#define USB_REQ_GLOBAL_RESUME 274
#define USB_GET_HUB_CONFIG_INFO 275

// Function numbers of the host controller's requests.
#define HCD_GET_STATS_1 255
#define HCD_DIAGNOSTIC_MODE_ON 256
#define HCD_DIAGNOSTIC_MODE_OFF 257
#define HCD_GET_ROOT_HUB_NAME 258
#define HCD_GET_DRIVERKEY_NAME 265
#define HCD_GET_STATS_2 266
#define HCD_DISABLE_PORT 268
#define HCD_ENABLE_PORT 269
#define HCD_USER_REQUEST 270
#define HCD_TRACE_READ_REQUEST 275

// The same layout as CTL_CODE(FILE_DEVICE_USB, id, method, FILE_ANY_ACCESS),
// spelled out so that these headers do not depend on the order of includes.
#define TVQ7_USB_CTL_CODE(id, method) (((ULONG)FILE_DEVICE_USB << 16) | ((ULONG)(id) << 2) | (ULONG)(method))
#define USB_CTL(id) TVQ7_USB_CTL_CODE((id), 0 /* METHOD_BUFFERED */)
#define USB_KERNEL_CTL(id) TVQ7_USB_CTL_CODE((id), 3 /* METHOD_NEITHER */)
#define USB_KERNEL_CTL_BUFFERED(id) TVQ7_USB_CTL_CODE((id), 0 /* METHOD_BUFFERED */)
